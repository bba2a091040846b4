// zxrun's settings step: a setting changed through the settings program as
// a user changes it, and what the driver and an ASIO host see afterwards.
#pragma once

namespace zx::machine {
class Machine;
}

// With the package installed and units plugged (and no stream running), an
// ASIO host opens the driver's control panel, which starts the settings
// program; the run moves its buffer-size slider two levels, reads the ASIO
// buffer size the dialog then shows, and closes it with OK. The step passes
// when the units' control devices report the new level and a new ASIO host
// is offered the size the dialog showed. Returns the number of failures.
int ChangeSettingThroughTheProgram(zx::machine::Machine& machine);
