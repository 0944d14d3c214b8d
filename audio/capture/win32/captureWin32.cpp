// The Windows body of the capture controller: a DirectShow graph of the
// device's capture filter, a sample grabber fixed to 16-bit PCM and a null
// renderer. The sample grabber's buffer callback writes into the capture
// ring; one thread watches the graph's events.

#include "audio/capture/capture.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <dshow.h>
#include <qedit.h>

#include "audio/capture/win32/captureChoice.h"
#include "audio/capture/win32/comPtr.h"
#include "audio/capture/win32/graphUtils.h"
#include "audio/decoders/inputRings.h"
#include "config/config.h"
#include "foundation/logger.h"
#include "foundation/win32/wideText.h"

// In the strmiids library, declared by no header.
extern "C" const CLSID CLSID_SampleGrabber;
extern "C" const CLSID CLSID_NullRenderer;

// Raised by start before the graph is built, and cleared by stop, by a failed start and by the
// event loop on an abort; BufferCB drops all audio while it is clear.
std::atomic<bool> captureActiveFlag{false};

namespace {

const char *const prefix = "[CAPTUREWIN32] ";

// The names are logged between Begin and End lines, only when capture debugging is configured, and
// each passes through cleanLogText.
void logList(const char *what, const char *item, const std::vector<std::string> &names) {
    if (!gConfig.capturedebug())
        return;
    logDebug(std::string(prefix) + "Begin audio " + what);
    for (const std::string &name : names)
        logDebug(std::string(prefix) + item + " [" + ZEV_logger::cleanLogText(name) + "]");
    logDebug(std::string(prefix) + "End audio " + what);
}

} // namespace

// One DirectShow graph for one set of settings, built and run by the constructor. The object is
// also the sample grabber's callback, so the grabber calls BufferCB with each buffer.
class capture::impl : public ISampleGrabberCB {
public:
    impl(const std::string &device, const std::string &input, int sampleRate, int channels,
         std::function<bool()> djOnAir);
    ~impl();
    impl(const impl &) = delete;
    impl &operator=(const impl &) = delete;

    // The graph-event loop: 0 after a normal end, 1 after an error abort, 2
    // after a user abort.
    int watchEvents();
    void startThread();
    // Stops the graph, ends the event loop and joins its thread.
    void stopGraph();

    STDMETHODIMP QueryInterface(REFIID iid, void **out) override;
    // The count is only kept, never acted on: Release never deletes, because the capture's
    // unique_ptr owns the object, and the destructor clears the grabber's callbacks so that it
    // keeps no pointer to it.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
    STDMETHODIMP_(ULONG) Release() override { return --m_references; }
    STDMETHODIMP SampleCB(double, IMediaSample *) override { return S_OK; }
    STDMETHODIMP BufferCB(double, BYTE *buffer, long length) override;

private:
    void build();

    std::string m_device;
    std::string m_input;
    int m_sampleRate;
    int m_channels;
    std::function<bool()> m_djOnAir;
    comPtr<IGraphBuilder> m_graph;
    comPtr<ICaptureGraphBuilder2> m_builder;
    comPtr<IBaseFilter> m_captureFilter;
    comPtr<IBaseFilter> m_grabberFilter;
    comPtr<IBaseFilter> m_nullRenderer;
    comPtr<IMediaControl> m_control;
    comPtr<IMediaEvent> m_events;
    comPtr<IMediaSeeking> m_seeking;
    // True from a successful Run until stopGraph or an end or abort event; the event loop runs
    // while it holds.
    std::atomic<bool> m_running{false};
    std::atomic<ULONG> m_references{0};
    std::thread m_thread;
};

capture::impl::impl(const std::string &device, const std::string &input, int sampleRate, int channels,
                    std::function<bool()> djOnAir)
    : m_device(device), m_input(input), m_sampleRate(sampleRate), m_channels(channels),
      m_djOnAir(std::move(djOnAir)) {
    // If build throws, no object results and the destructor does not run; only the members already
    // set are destroyed.
    build();
}

// Works in a fixed order: COM objects, the device and input choice, the grabber with its format
// and callback, the two connections, then the clock and Run. Each step throws a message that start
// logs.
void capture::impl::build() {
    logInfo(std::string(prefix) + "Building directShow graph objects");
    if (FAILED(::CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder, m_graph.outVoid())) ||
        !m_graph)
        throw std::runtime_error("Could not create a filter graph object. " + lastErrorText());
    if (FAILED(::CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_ALL, IID_ICaptureGraphBuilder2,
                                  m_builder.outVoid())) ||
        !m_builder)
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

    logInfo(std::string(prefix) + "Locating capture device");
    const std::vector<std::string> devices = graphUtils::getAudioInputDevices();
    logList("devices", "device", devices);
    const captureChoice device = chooseCaptureDevice(m_device, devices);
    // The chosen full name replaces the configured one, so a prefix match or the default device is
    // what gets logged and added.
    m_device = device.name;
    logInfo(std::string(prefix) + (device.byDefault ? "Using default device `" : "Using device `") +
            ZEV_logger::cleanLogText(m_device) + "'");

    m_captureFilter = graphUtils::addFilterByName(m_graph.get(), wideOrBytes(m_device));
    const std::vector<std::string> inputs = graphUtils::getInputPins(m_captureFilter.get());
    logList("inputs", "input", inputs);
    const captureChoice input = chooseCaptureInput(m_input, inputs);
    m_input = input.name;
    if (input.byDefault)
        logInfo(std::string(prefix) + "Using default input " + ZEV_logger::cleanLogText(m_input));
    graphUtils::selectInput(m_captureFilter.get(), wideOrBytes(m_input));

    m_grabberFilter = graphUtils::addFilterByCLSID(m_graph.get(), CLSID_SampleGrabber, L"grabber");
    comPtr<ISampleGrabber> grabber = m_grabberFilter.query<ISampleGrabber>(IID_ISampleGrabber);
    if (!grabber)
        throw std::runtime_error("Sample grabber did not have the expected ISampleGrabber interface. How strange.");

    // Example: 44100 Hz stereo gives a 4-byte block and 176400 bytes a second. The grabber takes
    // only this type, so RenderStream below must find a path that yields it.
    const capturePcmFormat pcm = capturePcmFormatOf(m_sampleRate, m_channels);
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

    // QueryInterface adds a reference, which is released right after SetCallback whatever its
    // result.
    ISampleGrabberCB *callback = nullptr;
    if (FAILED(QueryInterface(IID_ISampleGrabberCB, reinterpret_cast<void **>(&callback))) || !callback)
        throw std::runtime_error("Could not get sample grabber callback interface");
    // Mode 1 asks for BufferCB, which receives each buffer's bytes, rather than SampleCB.
    const HRESULT set = grabber->SetCallback(callback, 1);
    callback->Release();
    if (FAILED(set))
        throw std::runtime_error("Could not set sample grabber callback interface");

    // The categories are tried from most to least specific: a capture pin of audio type, any
    // capture pin, any audio pin, then any pin. The first connection that succeeds is kept.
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

    m_nullRenderer = graphUtils::addFilterByCLSID(m_graph.get(), CLSID_NullRenderer, L"nullrenderer");
    // The null renderer gives the grabber's output a place to go, so the graph runs without
    // playing the audio.
    if (FAILED(m_builder->RenderStream(nullptr, nullptr, m_grabberFilter.get(), nullptr, m_nullRenderer.get())))
        throw std::runtime_error("Could not connect sample grabber filter to null renderer");
    logInfo(std::string(prefix) + "Graph built.");

    comPtr<IMediaFilter> filter = m_graph.query<IMediaFilter>(IID_IMediaFilter);
    if (!filter)
        throw std::runtime_error("Could not get media filter interface from graph");
    // With no reference clock the graph streams as the device delivers, with no samples held back
    // for timing.
    if (FAILED(filter->SetSyncSource(nullptr)))
        throw std::runtime_error("Could not clear graph clock.");
    const HRESULT run = m_control->Run();
    if (FAILED(run))
        throw std::runtime_error("Could not start graph " + std::to_string(static_cast<long>(run)));
    m_running = true;
    logInfo(std::string(prefix) + "Graph running.");
}

// Stops and joins first, then clears both callback modes so that the grabber keeps no pointer to
// this object.
capture::impl::~impl() {
    stopGraph();
    if (m_grabberFilter) {
        comPtr<ISampleGrabber> grabber = m_grabberFilter.query<ISampleGrabber>(IID_ISampleGrabber);
        if (grabber) {
            grabber->SetCallback(nullptr, 0);
            grabber->SetCallback(nullptr, 1);
        }
    }
}

// Runs the event loop on its own thread; a thread that cannot start becomes the message that start
// logs.
void capture::impl::startThread() {
    try {
        m_thread = std::thread([this] { watchEvents(); });
    } catch (const std::exception &) {
        throw std::runtime_error("thread::start() - Could not start thread");
    }
}

// Each GetEvent waits at most a second, so the loop sees m_running cleared by stopGraph within
// about a second.
int capture::impl::watchEvents() {
    int result = 0;
    while (m_running) {
        long code = 0;
        LONG_PTR first = 0, second = 0;
        if (FAILED(m_events->GetEvent(&code, &first, &second, 1000)))
            continue;
        if (code == EC_COMPLETE) {
            m_running = false;
        } else if (code == EC_USERABORT || code == EC_ERRORABORT) {
            // The graph is gone for good: give the air to the next source.
            m_running = false;
            captureActiveFlag = false;
            result = code == EC_USERABORT ? 2 : 1;
            logError(std::string(prefix) + (code == EC_USERABORT
                                                ? "Graph stopped due to user abort EC_USERABORT"
                                                : "Graph stopped due to error EC_ERRORABORT"));
        } else {
            // Any other event is logged by its number, and the loop goes on.
            logInfo(std::string(prefix) + "EVENT " + std::to_string(code));
        }
        m_events->FreeEventParams(code, first, second);
    }
    return result;
}

// Clears m_running first, so the event loop ends at its next wake at the latest. A second call
// only repeats Stop and finds no thread to join.
void capture::impl::stopGraph() {
    m_running = false;
    if (m_control) {
        if (FAILED(m_control->Stop()))
            logWarning(std::string(prefix) + "Call to IMediaControl->Stop() failed");
        if (m_events) {
            long code = 0;
            m_events->WaitForCompletion(INFINITE, &code);
        }
    }
    if (m_thread.joinable())
        m_thread.join();
}

// Answers only IUnknown and ISampleGrabberCB, both with the same pointer, adding one reference
// each time.
STDMETHODIMP capture::impl::QueryInterface(REFIID iid, void **out) {
    if (!out)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISampleGrabberCB) {
        *out = static_cast<ISampleGrabberCB *>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP capture::impl::BufferCB(double, BYTE *buffer, long length) {
    // While the flag is clear (after stop or an abort), buffers are dropped, as are null or empty
    // ones.
    if (!captureActiveFlag || !buffer || length <= 0)
        return S_OK;
    // The ring is fetched from captureInputRing on each call; with no ring, every byte counts as
    // lost.
    inputRingType *ring = captureInputRing.load();
    const uint32_t wanted = static_cast<uint32_t>(length);
    const uint32_t written = ring ? ring->write(reinterpret_cast<const char *>(buffer), wanted) : 0;
    // Example: a 4,096-byte buffer with 1,000 bytes free writes 1,000 and warns of 3,096 lost,
    // unless a DJ is on air.
    if (written < wanted && !(m_djOnAir && m_djOnAir()))
        logWarning(std::string(prefix) + "Processing delay. Audio lost " + std::to_string(wanted - written) +
                   " bytes");
    ::Sleep(0);
    return S_OK;
}

capture::~capture() { stop(); }

// Running means a graph object exists, even after its event loop ended on an abort.
bool capture::running() const { return m_impl != nullptr; }

bool capture::start(const std::string &device, const std::string &input, int sampleRate, int channels) {
    // Any change of settings tears down the running graph first; with equal settings and a graph
    // present, start returns true at once.
    if (device != m_device || input != m_input || sampleRate != m_sampleRate || channels != m_channels)
        stop();
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    if (m_impl)
        return true;
    // The flag is raised before the graph runs so that BufferCB keeps the first buffers; a failed
    // build or thread start clears it below.
    captureActiveFlag = true;
    try {
        std::unique_ptr<impl> built(new impl(device, input, sampleRate, channels, m_djOnAir));
        built->startThread();
        // The object is kept only once both the graph and its thread are up; before that, a throw
        // destroys it through the unique_ptr.
        m_impl = std::move(built);
        return true;
    } catch (const std::exception &e) {
        logError(std::string(prefix) + e.what());
    } catch (...) {
        logError(std::string(prefix) + "Unknown exception");
    }
    captureActiveFlag = false;
    return false;
}

void capture::stop() {
    if (!m_impl)
        return;
    // The flag is cleared before the graph stops, so BufferCB drops any buffers still arriving
    // during the stop.
    captureActiveFlag = false;
    m_impl->stopGraph();
    m_impl.reset();
}
