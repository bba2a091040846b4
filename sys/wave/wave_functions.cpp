#include "wave/wave_functions.h"

#include <ntstrsafe.h>

void BuildWaveSubdeviceNames(WCHAR (*names)[WAVE_NAMES_PER_KIND][WAVE_NAME_CHARS], LONG base) {
    for (ULONG n = 1; n <= WAVE_NAMES_PER_KIND; n++) {
        RtlStringCchPrintfW(names[WaveNameRender][n - 1], WAVE_NAME_CHARS, L"WaveOut%d-%d", int(base + 1), int(n));
        RtlStringCchPrintfW(names[WaveNameCapture][n - 1], WAVE_NAME_CHARS, L"WaveIn%d-%d", int(base + 1), int(n));
    }
}

ULONG CreateWaveSubdevices(CWaveFunctionSet* set, PDEVICE_OBJECT deviceObject, PIRP irp, PUNKNOWN adapter) {
    BuildWaveSubdeviceNames(set->names, 0);
    ULONG renders = 0, captures = 0;
    for (ULONG row = 0; row < WAVE_SUBDEVICE_ROWS; row++) {
        const WaveSubdeviceConfig* config = &WaveSubdeviceTable[row];
        CWaveSubdeviceFactory* factory = &set->factories[row];
        CChannelBuffer* render = nullptr;
        CChannelBuffer* capture = nullptr;
        PCWSTR name;
        if (config->type == WAVE_SUBDEVICE_RENDER) {
            render = &set->renderBuffers[renders];
            render->InitRender(set->bus, set->deviceConfig, config->firstSlot, config->playChannels);
            name = set->names[WaveNameRender][renders++];
        } else {
            capture = &set->captureBuffers[captures];
            capture->InitCapture(set->bus, set->deviceConfig, config->firstSlot, config->recordChannels);
            name = set->names[WaveNameCapture][captures++];
        }
        factory->Clear();
        factory->renderBuffer = render;
        factory->captureBuffer = capture;
        factory->deviceConfig = set->deviceConfig;
        factory->config = config;
        if (!InstallSubdevice(factory, deviceObject, irp, name, CLSID_PortWaveCyclic, CLSID_PortWaveCyclic, adapter,
                              nullptr, &IID_IPortWaveCyclic, 0, 1))
            return 0;
    }
    set->subdeviceCount = LONG(WAVE_SUBDEVICE_ROWS);
    return 1;
}
