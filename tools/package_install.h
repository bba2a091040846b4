// zxrun's installation steps: the driver package installed on the machine
// by its device installation (the co-installer registers both ASIO builds),
// and the device removed again at the end of the run (the co-installer
// unregisters them and deletes an earlier installation's control-panel file).
#pragma once

// Copies the package's libraries into the system directories and runs the
// device installation's install functions through the co-installer; then
// reads the ASIO driver list of both registry views. Prints each step and
// returns the number of failures.
int InstallPackage();

// Runs DIF_REMOVE through the co-installer with a control-panel file of an
// earlier installation in the system directory; then reads the ASIO driver
// list of both views again, which must be empty, and checks that the file
// went. Prints each step and returns the number of failures.
int UninstallPackage();
