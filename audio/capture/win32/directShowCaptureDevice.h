#pragma once
// Sound-card capture on Windows: a DirectShow graph of the device's capture
// filter, a sample grabber fixed to 16-bit PCM and a null renderer. The
// sample grabber's buffer callback queues the audio (at most a second of
// it; what does not fit is counted as lost) and read() takes it from there.
// A thread watches the graph's events; once the graph stops for good (an
// error or a user abort) every read throws, so the capture controller gives
// the air back to the other sources.
//
// The controller calls open, selectInput, setFormat, setChannels and setSpeed
// in that order: open chooses the device, setSpeed builds and runs the graph.
// COM must be started on the calling thread.

#include "audio/capture/captureDevice.h"

#include <memory>

#include <unknwn.h>

class directShowCaptureDevice : public captureDevice {
public:
    // Makes the graph's COM objects (the filter graph and the capture graph
    // builder) for their IUnknown: CoCreateInstance with CLSCTX_ALL, or a
    // test's fake graph.
    using objectMaker = HRESULT (*)(REFCLSID id, IUnknown **object);
    static void setObjectMaker(objectMaker maker);

    directShowCaptureDevice();
    ~directShowCaptureDevice() override;
    directShowCaptureDevice(const directShowCaptureDevice &) = delete;
    directShowCaptureDevice &operator=(const directShowCaptureDevice &) = delete;

    void open(const std::string &device) override;
    void selectInput(const std::string &input) override;
    void setFormat() override;
    void setChannels(int channels) override;
    void setSpeed(int sampleRate) override;
    std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) override;
    void close() override;

private:
    class graph;

    std::string m_device;
    std::string m_input;
    int m_channels = 2;
    std::unique_ptr<graph> m_graph;
};
