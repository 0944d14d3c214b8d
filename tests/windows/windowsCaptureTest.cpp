// Sound-card capture through DirectShow under wine, which has no sound
// card: the capture thread fails cleanly with the device text, the flag
// stays clear and the program goes on.

#include "audio/capture/capture.h"
#include "audio/capture/win32/directShowCaptureDevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dshow.h>
#include <objbase.h>

#include "support/logCapture.h"
#include "support/testSupport.h"

namespace {

// COM on the test's thread, as the service frame starts it on the main thread.
class comApartment {
public:
    comApartment() : m_started(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~comApartment() {
        if (m_started)
            ::CoUninitialize();
    }
    comApartment(const comApartment &) = delete;
    comApartment &operator=(const comApartment &) = delete;

private:
    bool m_started;
};

TEST(windowsCapture, WithoutASoundCardTheStartFailsWithTheDeviceText) {
    comApartment com;
    testsupport::LogCapture log;
    inputRingType ring(65536);
    capture cap(ring, [] { return false; });
    for (const char *device : {"", "Line In (High Definition Audio Device)"}) {
        SCOPED_TRACE(device);
        // The device is opened on the capture thread, which says why it
        // failed and ends.
        EXPECT_TRUE(cap.start(device, "", 44100, 2));
        EXPECT_TRUE(testsupport::waitUntil([&] { return !cap.running(); }));
        EXPECT_FALSE(captureActiveFlag);
    }
    EXPECT_TRUE(log.waitFor("E\tmsg:[CAPTUREWIN32] No audio devices found"));
    log.flush();
    EXPECT_TRUE(log.contains("I\tmsg:[CAPTUREWIN32] Locating capture device"));
    cap.stop();
}

// A faked graph object: either the filter graph or the capture graph
// builder. It records what the graph construction asks of it and answers the
// interfaces of a graph and a builder with itself (only the builder's own
// calls are ever made on it here), but for the one the test names, which
// ends the construction. Like most objects it has no run interface, for
// which OleRun has nothing to do.
std::vector<std::string> calls;
IID refused = IID_NULL;

// COM interfaces have no virtual destructor (objects go through Release), so
// the compiler's warning about it does not apply to this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class fakeGraphObject : public ICaptureGraphBuilder2 {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void **out) override {
        calls.push_back("query " + nameOf(iid));
        if (iid == refused || iid == IID_IRunnableObject || nameOf(iid) == "other") {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<ICaptureGraphBuilder2 *>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_references; }
    STDMETHODIMP_(ULONG) Release() override { return --m_references; }
    STDMETHODIMP SetFiltergraph(IGraphBuilder *) override {
        calls.push_back("SetFiltergraph");
        return S_OK;
    }
    STDMETHODIMP GetFiltergraph(IGraphBuilder **) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputFileName(const GUID *, LPCOLESTR, IBaseFilter **, IFileSinkFilter **) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP FindInterface(const GUID *, const GUID *, IBaseFilter *, REFIID, void **) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP RenderStream(const GUID *, const GUID *, IUnknown *, IBaseFilter *, IBaseFilter *) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP ControlStream(const GUID *, const GUID *, IBaseFilter *, REFERENCE_TIME *, REFERENCE_TIME *, WORD,
                               WORD) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP AllocCapFile(LPCOLESTR, DWORDLONG) override { return E_NOTIMPL; }
    STDMETHODIMP CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress *) override { return E_NOTIMPL; }
    STDMETHODIMP FindPin(IUnknown *, PIN_DIRECTION, const GUID *, const GUID *, WINBOOL, int, IPin **) override {
        return E_NOTIMPL;
    }

    ULONG references() const { return m_references; }

private:
    static std::string nameOf(REFIID iid) {
        const struct {
            const IID *iid;
            const char *name;
        } names[] = {{&IID_IUnknown, "IUnknown"},
                     {&IID_IRunnableObject, "IRunnableObject"},
                     {&IID_IGraphBuilder, "IGraphBuilder"},
                     {&IID_ICaptureGraphBuilder2, "ICaptureGraphBuilder2"},
                     {&IID_IMediaControl, "IMediaControl"},
                     {&IID_IMediaEvent, "IMediaEvent"},
                     {&IID_IMediaSeeking, "IMediaSeeking"}};
        for (const auto &n : names)
            if (iid == *n.iid)
                return n.name;
        return "other";
    }

    ULONG m_references = 0;
};
#pragma GCC diagnostic pop

fakeGraphObject fakeGraph, fakeBuilder;

HRESULT makeFake(REFCLSID id, IUnknown **object) {
    fakeGraphObject *made = id == CLSID_FilterGraph ? &fakeGraph : &fakeBuilder;
    calls.push_back(id == CLSID_FilterGraph ? "make graph" : "make builder");
    made->AddRef();
    *object = made;
    return S_OK;
}

TEST(windowsCapture, GraphObjectsAreRunAndQueriedInOrderAndTheSeekingInterfaceIsRequired) {
    comApartment com;
    testsupport::LogCapture log;
    directShowCaptureDevice::setObjectMaker(&makeFake);
    calls.clear();
    refused = IID_IMediaSeeking;
    std::string failure;
    {
        directShowCaptureDevice device;
        device.setChannels(2);
        try {
            device.setSpeed(44100);
        } catch (const std::runtime_error &e) {
            failure = e.what();
        }
    }
    directShowCaptureDevice::setObjectMaker(nullptr);
    EXPECT_EQ(failure.rfind("Could not create media seeking interface. ", 0), 0u) << failure;
    // OleRun asks each new object for its run interface before the graph
    // construction asks for the one it uses.
    const std::vector<std::string> expected = {
        "make graph",         "query IRunnableObject", "query IGraphBuilder", "make builder",
        "query IRunnableObject", "query ICaptureGraphBuilder2", "SetFiltergraph", "query IMediaControl",
        "query IMediaEvent",  "query IMediaSeeking"};
    EXPECT_EQ(calls, expected);
    // Every reference taken was given back.
    EXPECT_EQ(fakeGraph.references(), 0u);
    EXPECT_EQ(fakeBuilder.references(), 0u);
}

} // namespace
