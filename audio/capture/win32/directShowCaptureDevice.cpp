/*
 * Runs Windows audio capture through a DirectShow graph owned by a nested graph object. The device
 * stores the chosen device name, input and channel count, and setSpeed builds and runs a new graph
 * from them. Inside the graph, the sample grabber calls BufferCB, which appends audio to a bounded
 * queue under m_lock and wakes read, which drains that queue. A second thread polls the graph's
 * events; when the graph completes or aborts, it records a failure message that makes every later
 * read throw. The filter graph and the capture graph builder are created through a swappable
 * function pointer, so a fake graph can stand in for them.
 */
#include "audio/capture/win32/directShowCaptureDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <dshow.h>
#include <ole2.h>
#include <qedit.h>

#include "audio/capture/win32/captureChoice.h"
#include "audio/capture/win32/comPtr.h"
#include "audio/capture/win32/graphUtils.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/win32/wideText.h"

// In the strmiids library, declared by no header.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

const char *const captureLogPrefix = "[CAPTUREWIN32] ";

// An empty name is the first device, so it stays empty.
std::string captureDeviceName(const std::string &device) { return device; }

// The device string is not used here; the device is chosen later, by open.
std::unique_ptr<captureDevice> makeCaptureDevice(const std::string &) {
    return std::unique_ptr<captureDevice>(new directShowCaptureDevice());
}

namespace {

std::string prefixed(const std::string &text) { return captureLogPrefix + text; }

// The object is requested as IUnknown so that runningObject can call OleRun on it before querying
// for the interface it wants.
HRESULT createObject(REFCLSID id, IUnknown **object) {
    return ::CoCreateInstance(id, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **>(object));
}

// Every device in the process shares this pointer; setObjectMaker swaps it.
directShowCaptureDevice::objectMaker makeObject = &createObject;

// A graph object created for IUnknown, run with OleRun, then queried for
// the interface I; null when a step fails.
template <class I>
comPtr<I> runningObject(REFCLSID id, REFIID iid) {
    comPtr<IUnknown> object;
    // Stops at the first failing step. A maker that reports success but leaves the pointer null
    // also counts as a failure.
    if (FAILED(makeObject(id, object.out())) || !object || FAILED(::OleRun(object.get())))
        return comPtr<I>();
    return object.query<I>(iid);
}

void logList(const char *what, const char *item, const std::vector<std::string> &names) {
    // The lists are logged only when capturedebug is on, and each name passes through cleanLogText
    // first.
    if (!gConfig.capturedebug())
        return;
    logDebug(prefixed(std::string("Begin audio ") + what));
    for (const std::string &name : names)
        logDebug(prefixed(std::string(item) + " [" + ZEV_logger::cleanLogText(name) + "]"));
    logDebug(prefixed(std::string("End audio ") + what));
}

} // namespace

// The running graph, the sample grabber's callback and the event thread.
// COM interfaces have no virtual destructor; the device's owner deletes the
// graph as itself, never through the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class directShowCaptureDevice::graph final : public ISampleGrabberCB { // NOLINT(cppcoreguidelines-virtual-class-destructor)
public:
    // Builds the graph for the device and input (their full names) and runs it.
    graph(const std::string &device, const std::string &input, int sampleRate, int channels);
    // Stops the graph and joins the event thread.
    ~graph();
    graph(const graph &) = delete;
    graph &operator=(const graph &) = delete;

    std::size_t read(char *data, std::size_t length, int timeoutMs, std::size_t &lost);

    STDMETHODIMP QueryInterface(REFIID iid, void **out) override;
    // The graph is owned by the device, not by its references.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP SampleCB(double, IMediaSample *) override { return S_OK; }
    STDMETHODIMP BufferCB(double, BYTE *buffer, long length) override;

private:
    void build(const std::string &device, const std::string &input, int sampleRate, int channels);
    void watchEvents();
    // Ends the reads with the reason the graph stopped for.
    void fail(const std::string &why);

    comPtr<IGraphBuilder> m_graph;
    comPtr<ICaptureGraphBuilder2> m_builder;
    comPtr<IBaseFilter> m_captureFilter;
    comPtr<IBaseFilter> m_grabberFilter;
    comPtr<IBaseFilter> m_nullRenderer;
    comPtr<IMediaControl> m_control;
    comPtr<IMediaEvent> m_events;
    comPtr<IMediaSeeking> m_seeking;
    std::atomic<bool> m_running{false};
    std::thread m_thread;

    std::mutex m_lock;                 // guards the three below
    std::condition_variable m_arrived; // audio came or the graph stopped
    std::string m_pending;             // audio not read yet, at most m_capacity bytes
    std::size_t m_lost = 0;            // bytes that did not fit since the last read
    std::string m_failure;             // why the graph stopped; empty while it runs
    // The byte count of one second of 16-bit audio; it is set in the constructor before build
    // installs the callback.
    std::size_t m_capacity = 0;
};
#pragma GCC diagnostic pop

directShowCaptureDevice::graph::graph(const std::string &device, const std::string &input, int sampleRate,
                                      int channels) {
    // Each 16-bit sample takes two bytes, so 44100 Hz with 2 channels gives 44100 * 2 * 2 = 176400
    // bytes.
    m_capacity = static_cast<std::size_t>(sampleRate) * static_cast<std::size_t>(channels) * 2;
    // build leaves the graph running with m_running already true, so the event thread enters its
    // loop as soon as it starts.
    build(device, input, sampleRate, channels);
    try {
        m_thread = std::thread([this] { watchEvents(); });
    } catch (const std::exception &) {
        // The graph is already running here. It has to be stopped before the exception leaves,
        // because a constructor that throws gets no destructor call.
        m_control->Stop();
        throw std::runtime_error("thread::start() - Could not start thread");
    }
}

void directShowCaptureDevice::graph::build(const std::string &device, const std::string &input, int sampleRate,
                                           int channels) {
    logInfo(prefixed("Building directShow graph objects"));
    // Each step depends on the one before it. On a throw, the comPtr members that are already set
    // release their objects as the object unwinds.
    m_graph = runningObject<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    if (!m_graph)
        throw std::runtime_error("Could not create a filter graph object. " + lastErrorText());
    m_builder = runningObject<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
    if (!m_builder)
        throw std::runtime_error("Could not create graph builder object. " + lastErrorText());
    if (FAILED(m_builder->SetFiltergraph(m_graph.get())))
        throw std::runtime_error("Could not connect filter graph with graph builder. " + lastErrorText());
    m_control = m_graph.query<IMediaControl>(IID_IMediaControl);
    if (!m_control)
        throw std::runtime_error("Could not create media controller for filter graph. " + lastErrorText());
    m_events = m_graph.query<IMediaEvent>(IID_IMediaEvent);
    if (!m_events)
        throw std::runtime_error("Could not create media event for filter graph. " + lastErrorText());
    m_seeking = m_graph.query<IMediaSeeking>(IID_IMediaSeeking);
    if (!m_seeking)
        throw std::runtime_error("Could not create media seeking interface. " + lastErrorText());

    // device is the full name that open chose; a null result means no enumerated device has
    // exactly this name.
    m_captureFilter = graphUtils::addFilterByName(m_graph.get(), wideOrBytes(device));
    if (!m_captureFilter)
        throw std::runtime_error("Device [" + device + "] not found.");
    const std::vector<std::string> inputs = graphUtils::getInputPins(m_captureFilter.get());
    logList("inputs", "input", inputs);
    // The choice is made from the pins just listed; when byDefault is set, it is logged as the
    // default input.
    const captureChoice pin = chooseCaptureInput(input, inputs);
    if (pin.byDefault)
        logInfo(prefixed("Using default input " + ZEV_logger::cleanLogText(pin.name)));
    // Only pins that expose the audio input mixer are switched, with the chosen pin enabled.
    graphUtils::selectInput(m_captureFilter.get(), wideOrBytes(pin.name));

    m_grabberFilter = graphUtils::addFilterByCLSID(m_graph.get(), CLSID_SampleGrabber, L"grabber");
    comPtr<ISampleGrabber> grabber = m_grabberFilter.query<ISampleGrabber>(IID_ISampleGrabber);
    if (!grabber)
        throw std::runtime_error("Sample grabber did not have the expected ISampleGrabber interface. How strange.");

    // The format the grabber is told to accept is copied field by field from capturePcmFormatOf,
    // and each sample is one block.
    const capturePcmFormat pcm = capturePcmFormatOf(sampleRate, channels);
    WAVEFORMATEX format{};
    format.wFormatTag = pcm.formatTag;
    format.nChannels = pcm.channels;
    format.nSamplesPerSec = pcm.samplesPerSecond;
    format.nAvgBytesPerSec = pcm.averageBytesPerSecond;
    format.nBlockAlign = pcm.blockAlign;
    format.wBitsPerSample = pcm.bitsPerSample;
    format.cbSize = pcm.extraSize;
    AM_MEDIA_TYPE type{};
    type.majortype = MEDIATYPE_Audio;
    type.subtype = MEDIASUBTYPE_PCM;
    type.bFixedSizeSamples = TRUE;
    type.bTemporalCompression = FALSE;
    type.lSampleSize = pcm.blockAlign;
    type.formattype = FORMAT_WaveFormatEx;
    type.cbFormat = sizeof(WAVEFORMATEX);
    type.pbFormat = reinterpret_cast<BYTE *>(&format);
    if (FAILED(grabber->SetMediaType(&type)))
        throw std::runtime_error("Could not set media type on sample grabber filter " + lastErrorText());
    ISampleGrabberCB *callback = nullptr;
    // The callback is this object's own ISampleGrabberCB. AddRef does not count, so the pointer
    // needs no release.
    if (FAILED(QueryInterface(IID_ISampleGrabberCB, reinterpret_cast<void **>(&callback))) || !callback)
        throw std::runtime_error("Could not get sample grabber callback interface");
    // The flag 1 makes the grabber call BufferCB rather than SampleCB.
    if (FAILED(grabber->SetCallback(callback, 1)))
        throw std::runtime_error("Could not set sample grabber callback interface");

    // The pairs go from the most specific pin category and media type down to none at all. The
    // first pair for which RenderStream links the capture filter to the grabber is used.
    const GUID *const categories[][2] = {{&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio},
                                         {&PIN_CATEGORY_CAPTURE, nullptr},
                                         {nullptr, &MEDIATYPE_Audio},
                                         {nullptr, nullptr}};
    bool connected = false;
    for (const auto &c : categories) {
        if (SUCCEEDED(m_builder->RenderStream(c[0], c[1], m_captureFilter.get(), nullptr, m_grabberFilter.get()))) {
            connected = true;
            break;
        }
    }
    if (!connected)
        throw std::runtime_error("Could not connect audio capture filter to sample grabber filter");

    // The null renderer gives the grabber's output a sink that discards the samples, which
    // completes the path the graph runs.
    m_nullRenderer = graphUtils::addFilterByCLSID(m_graph.get(), CLSID_NullRenderer, L"nullrenderer");
    if (FAILED(m_builder->RenderStream(nullptr, nullptr, m_grabberFilter.get(), nullptr, m_nullRenderer.get())))
        throw std::runtime_error("Could not connect sample grabber filter to null renderer");
    logInfo(prefixed("Graph built."));

    comPtr<IMediaFilter> filter = m_graph.query<IMediaFilter>(IID_IMediaFilter);
    if (!filter)
        throw std::runtime_error("Could not get media filter interface from graph");
    // With no sync source, the graph has no reference clock, so samples pass on as they arrive
    // instead of being timed against a clock.
    if (FAILED(filter->SetSyncSource(nullptr)))
        throw std::runtime_error("Could not clear graph clock.");
    // Set before Run so the event thread finds it true once it starts; it is cleared again if Run
    // fails.
    m_running = true;
    const HRESULT run = m_control->Run();
    if (FAILED(run)) {
        m_running = false;
        throw std::runtime_error("Could not start graph " + std::to_string(static_cast<long>(run)));
    }
    logInfo(prefixed("Graph running."));
}

directShowCaptureDevice::graph::~graph() {
    // Cleared first so the event thread leaves its loop after its current event wait.
    m_running = false;
    if (m_control) {
        if (FAILED(m_control->Stop()))
            logWarning(prefixed("Call to IMediaControl->Stop() failed"));
    }
    // Joining can take up to one event wait of a second, and it happens before the callback is
    // cleared.
    if (m_thread.joinable())
        m_thread.join();
    if (m_grabberFilter) {
        comPtr<ISampleGrabber> grabber = m_grabberFilter.query<ISampleGrabber>(IID_ISampleGrabber);
        if (grabber)
            grabber->SetCallback(nullptr, 1);
    }
}

void directShowCaptureDevice::graph::fail(const std::string &why) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The message stays set for the rest of the graph's life, so every later read throws it;
    // notify_all wakes a read that is waiting.
    m_failure = why;
    m_arrived.notify_all();
}

void directShowCaptureDevice::graph::watchEvents() {
    // Each wait for an event ends after a second, so a stop is seen.
    while (m_running) {
        long code = 0;
        LONG_PTR first = 0, second = 0;
        if (FAILED(m_events->GetEvent(&code, &first, &second, 1000)))
            continue;
        // Parameters are freed for every event, including the ones that are only logged.
        m_events->FreeEventParams(code, first, second);
        // Clearing m_running ends the loop, so no events are read after completion.
        if (code == EC_COMPLETE) {
            m_running = false;
            fail("Graph stopped: the device has no more audio");
        } else if (code == EC_USERABORT || code == EC_ERRORABORT) {
            // The graph is gone for good: the failing read gives the air to
            // the next source.
            m_running = false;
            fail(code == EC_USERABORT ? "Graph stopped due to user abort EC_USERABORT"
                                      : "Graph stopped due to error EC_ERRORABORT");
        } else {
            // Any other event code is logged and watching goes on.
            logInfo(prefixed("EVENT " + std::to_string(code)));
        }
    }
}

std::size_t directShowCaptureDevice::graph::read(char *data, std::size_t length, int timeoutMs,
                                                 std::size_t &lost) {
    std::unique_lock<std::mutex> hold(m_lock);
    // Waits until audio is queued, a failure is set or timeoutMs passes. A timeout with nothing
    // queued returns 0.
    m_arrived.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                       [this] { return !m_pending.empty() || !m_failure.empty(); });
    // The lost count is handed over and reset before any throw, so the caller also sees it on the
    // read that throws.
    lost = m_lost;
    m_lost = 0;
    // After a failure, reads throw even while audio is still queued.
    if (!m_failure.empty())
        throw std::runtime_error(m_failure);
    // Copies from the front of the queue; any bytes beyond length stay for the next read.
    const std::size_t n = std::min(length, m_pending.size());
    std::memcpy(data, m_pending.data(), n);
    m_pending.erase(0, n);
    return n;
}

STDMETHODIMP directShowCaptureDevice::graph::QueryInterface(REFIID iid, void **out) {
    // Only IUnknown and ISampleGrabberCB are answered, both with the same pointer, and no
    // reference is counted.
    if (!out)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
        *out = static_cast<ISampleGrabberCB *>(this);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP directShowCaptureDevice::graph::BufferCB(double, BYTE *buffer, long length) {
    // A null or empty buffer adds nothing and counts no loss.
    if (!buffer || length <= 0)
        return S_OK;
    const std::size_t wanted = static_cast<std::size_t>(length);
    std::lock_guard<std::mutex> hold(m_lock);
    // The room left is capacity minus the queued bytes, floored at 0. With capacity 176400, 176000
    // bytes queued and a 1000-byte buffer, 400 bytes are appended and 600 are added to m_lost.
    const std::size_t fits = std::min(wanted, m_capacity - std::min(m_capacity, m_pending.size()));
    m_pending.append(reinterpret_cast<const char *>(buffer), fits);
    m_lost += wanted - fits;
    // A waiting read is woken even when nothing fitted, since the queue is then non-empty.
    m_arrived.notify_one();
    return S_OK;
}

// A null maker puts back CoCreateInstance.
void directShowCaptureDevice::setObjectMaker(objectMaker maker) { makeObject = maker ? maker : &createObject; }

directShowCaptureDevice::directShowCaptureDevice() = default;

directShowCaptureDevice::~directShowCaptureDevice() { close(); }

void directShowCaptureDevice::open(const std::string &device) {
    // Any running graph is stopped first; the next graph is built only by setSpeed.
    close();
    logInfo(prefixed("Locating capture device"));
    const std::vector<std::string> devices = graphUtils::getAudioInputDevices();
    logList("devices", "device", devices);
    // A shortened match names the device by its full name from here on.
    const captureChoice chosen = chooseCaptureDevice(device, devices);
    // A shortened request becomes the full name here, and every later graph is built for it.
    m_device = chosen.name;
    logInfo(prefixed((chosen.byDefault ? "Using default device `" : "Using device `") +
                     ZEV_logger::cleanLogText(m_device) + "'"));
}

// Stored only; it takes effect when setSpeed builds the next graph.
void directShowCaptureDevice::selectInput(const std::string &input) { m_input = input; }

// The sample grabber is always asked for 16-bit PCM.
void directShowCaptureDevice::setFormat() {}

// Stored only, like the input, until the next setSpeed.
void directShowCaptureDevice::setChannels(int channels) { m_channels = channels; }

void directShowCaptureDevice::setSpeed(int sampleRate) {
    // The new graph is built and running before the old one is destroyed. If building throws, the
    // old graph stays in place.
    m_graph.reset(new graph(m_device, m_input, sampleRate, m_channels));
}

std::size_t directShowCaptureDevice::read(char *data, std::size_t length, int timeoutMs, std::size_t &lost) {
    // lost is zeroed before the open check, so it reads 0 when this throws.
    lost = 0;
    if (!m_graph)
        throw std::runtime_error("Device is not open");
    return m_graph->read(data, length, timeoutMs, lost);
}

// Destroying the graph stops it and joins its event thread; with no graph this does nothing.
void directShowCaptureDevice::close() { m_graph.reset(); }
