#include "control/control_router.h"

#include "control/asio_ioctl.h"
#include "control/device_info_ioctl.h"
#include "control/midi_ioctl.h"
#include "control/stream_ioctl.h"
#include "device/device_instance.h"
#include "device/device_kind.h"
#include "public/ioctl.h"

namespace {

enum class RequestGroup {
    None,
    DeviceInfo,
    Asio,
    IrpStream,
    CyclicStream,
    MidiOut,
    MidiIn,
    NoOperation,
};

struct CodeRoute {
    ULONG code;
    RequestGroup group;
};

const CodeRoute Routes[] = {
    {IOCTL_GET_INF_PATH, RequestGroup::DeviceInfo},
    {IOCTL_GET_DEVICE_IN_USE, RequestGroup::DeviceInfo},
    {IOCTL_GET_HOST_CONTROLLER_NAME, RequestGroup::DeviceInfo},
    {IOCTL_GET_UNIT_CAPS, RequestGroup::DeviceInfo},
    {IOCTL_GET_HIGH_SPEED, RequestGroup::DeviceInfo},
    {IOCTL_GET_SETTINGS, RequestGroup::DeviceInfo},
    {IOCTL_SET_SETTINGS, RequestGroup::DeviceInfo},

    {IOCTL_GET_SAMPLE_RATE, RequestGroup::Asio},
    {IOCTL_ASIO_START, RequestGroup::Asio},
    {IOCTL_ASIO_STOP, RequestGroup::Asio},
    {IOCTL_ASIO_RELEASE_BUFFER, RequestGroup::Asio},
    {IOCTL_ASIO_GET_LATENCIES, RequestGroup::Asio},
    {IOCTL_ASIO_GET_BUFFER_SIZES, RequestGroup::Asio},
    {IOCTL_ASIO_GET_SAMPLE_BYTES, RequestGroup::Asio},
    {IOCTL_ASIO_GET_SWITCH_TIME, RequestGroup::Asio},
    {IOCTL_ASIO_SET_BUFFER, RequestGroup::Asio},
    {IOCTL_SEND_VENDOR_REQUEST, RequestGroup::Asio},
    {0x222148, RequestGroup::Asio},
    {IOCTL_ASIO_GET_PENDING_BUFFER_SIZES, RequestGroup::Asio},
    {IOCTL_ASIO_REGISTER_EVENTS, RequestGroup::Asio},
    {IOCTL_ASIO_UNREGISTER_EVENTS, RequestGroup::Asio},
    {IOCTL_ASIO_SET_FRAME_OFFSET, RequestGroup::Asio},
    {IOCTL_ASIO_SET_UNIT_INFO, RequestGroup::Asio},
    {IOCTL_ASIO_GET_UNIT_INFO, RequestGroup::Asio},

    {IOCTL_RENDER_STREAM_START, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_STOP, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_RUN, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_PAUSE, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_RESET, RequestGroup::IrpStream},
    {0x222070, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_GET_POSITION, RequestGroup::IrpStream},
    {0x222078, RequestGroup::IrpStream},
    {0x22207C, RequestGroup::IrpStream},
    {0x222080, RequestGroup::IrpStream},
    {IOCTL_RENDER_STREAM_QUEUE, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_START, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_STOP, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_RUN, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_PAUSE, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_RESET, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_GET_POSITION, RequestGroup::IrpStream},
    {0x2220C4, RequestGroup::IrpStream},
    {0x2220C8, RequestGroup::IrpStream},
    {0x2220CC, RequestGroup::IrpStream},
    {0x2220D0, RequestGroup::IrpStream},
    {IOCTL_CAPTURE_STREAM_QUEUE, RequestGroup::IrpStream},

    {IOCTL_CYCLIC_STREAM_START, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_STOP, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_SET_FORMAT, RequestGroup::CyclicStream},
    {0x222100, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_RUN, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_DISABLE, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_CLEAR_WORD, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_SET_FORMAT_ALT, RequestGroup::CyclicStream},
    {IOCTL_CYCLIC_STREAM_DISABLE_ALT, RequestGroup::CyclicStream},

    {IOCTL_MIDI_OUT_NOP, RequestGroup::MidiOut},
    {IOCTL_MIDI_OUT_OPEN, RequestGroup::MidiOut},
    {IOCTL_MIDI_OUT_SEND_MESSAGE, RequestGroup::MidiOut},
    {IOCTL_MIDI_OUT_SEND_BYTES, RequestGroup::MidiOut},
    {IOCTL_MIDI_OUT_RESET, RequestGroup::MidiOut},
    {IOCTL_MIDI_OUT_CLOSE, RequestGroup::MidiOut},
    {IOCTL_MIDI_IN_REGISTER, RequestGroup::MidiIn},
    {IOCTL_MIDI_IN_START, RequestGroup::MidiIn},
    {IOCTL_MIDI_IN_CHECK_CLIENT, RequestGroup::MidiIn},
    {IOCTL_MIDI_IN_SCAN_ENTRIES, RequestGroup::MidiIn},
    {IOCTL_MIDI_IN_STOP, RequestGroup::MidiIn},
    {IOCTL_MIDI_IN_UNREGISTER, RequestGroup::MidiIn},

    {IOCTL_NOP_1, RequestGroup::NoOperation},
    {IOCTL_NOP_2, RequestGroup::NoOperation},
    {IOCTL_NOP_3, RequestGroup::NoOperation},
    {IOCTL_NOP_4, RequestGroup::NoOperation},
    {IOCTL_NOP_5, RequestGroup::NoOperation},
};

RequestGroup GroupOf(ULONG code) {
    for (const auto& route : Routes)
        if (route.code == code) return route.group;
    return RequestGroup::None;
}

// Codes the stream groups and the ASIO group carry without a handler.
NTSTATUS UnservedAnswer(ULONG code) {
    switch (code) {
    case 0x222070:
    case 0x222078:
    case 0x22207C:
    case 0x222080:
    case 0x2220C4:
    case 0x2220C8:
    case 0x2220CC:
    case 0x2220D0:
    case 0x222100:
        return STATUS_NOT_IMPLEMENTED;
    default:
        // Unknown codes.
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace

NTSTATUS DispatchControlIoctl(PDEVICE_OBJECT controlDevice, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Information below is the caller's whole output length, so bytes of the
    // system buffer that no handler writes must not carry stale pool contents
    // back to the caller.
    if (METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED && irp->AssociatedIrp.SystemBuffer && outputLength > inputLength)
        RtlZeroMemory(static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + inputLength, outputLength - inputLength);

    CDeviceInstance* instance = ControlExtensionOf(controlDevice)->instance;
    RequestGroup group = GroupOf(code);
    NTSTATUS status;
    ULONG pending = 0;
    switch (group) {
    case RequestGroup::DeviceInfo:
        status = DeviceInfoIoctl(instance, irp);
        break;
    case RequestGroup::NoOperation:
        status = STATUS_SUCCESS;
        break;
    case RequestGroup::Asio:
        status = AsioIoctl(instance, irp, &pending);
        break;
    case RequestGroup::IrpStream:
        status = IrpStreamIoctl(instance, irp, &pending);
        break;
    case RequestGroup::CyclicStream:
        status = CyclicStreamIoctl(instance, irp, &pending);
        break;
    case RequestGroup::MidiOut:
        status = MidiOutIoctl(&instance->device.midi, irp);
        break;
    case RequestGroup::MidiIn:
        status = MidiInIoctl(&instance->device.midi, irp);
        break;
    default:
        status = UnservedAnswer(code);
        break;
    }
    // A request its group keeps pending is the group's to complete.
    if (pending) return status;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = outputLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}
