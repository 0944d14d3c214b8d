/*
 * Wraps the DirectShow calls the capture device makes. Audio capture devices are listed through
 * the system device enumerator and named from their property bags. A device filter is found by
 * exact name and added to a graph, and input pins are listed and switched through their audio
 * input mixer. Names come in as wide strings and go out as UTF-8. Failures to create or add
 * objects throw, while a missing device or an empty category gives a null filter or an empty list.
 */
#include "audio/capture/win32/graphUtils.h"

#include <stdexcept>

#include "foundation/uniString.h"
#include "foundation/win32/wideText.h"

namespace graphUtils {

namespace {

// The enumerator of the audio capture category; null when it is empty.
comPtr<IEnumMoniker> audioDevices(const std::string &forName) {
    // forName only shapes error messages: "Mic" gives " for Mic. " and an empty name gives ". ".
    const std::string suffix = forName.empty() ? ". " : " for " + forName + ". ";
    comPtr<ICreateDevEnum> devices;
    if (FAILED(::CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_ALL, IID_ICreateDevEnum,
                                  devices.outVoid())) ||
        !devices)
        throw std::runtime_error("Could not create system device enumerator" + suffix + lastErrorText());
    comPtr<IEnumMoniker> monikers;
    // For an empty category, CreateClassEnumerator succeeds without an enumerator, and callers
    // read that as no devices.
    if (FAILED(devices->CreateClassEnumerator(CLSID_AudioInputDeviceCategory, monikers.out(), 0)))
        throw std::runtime_error("Could not create class enumerator" + suffix + lastErrorText());
    return monikers;
}

bool monikerName(IMoniker *moniker, std::wstring &name) {
    comPtr<IPropertyBag> bag;
    // The names come from the moniker's property bag; callers skip a device that has none.
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid())) || !bag)
        return false;
    return readDeviceName(bag.get(), name);
}

// Every input pin of the filter.
std::vector<comPtr<IPin>> inputPins(IBaseFilter *filter) {
    std::vector<comPtr<IPin>> pins;
    comPtr<IEnumPins> all;
    if (!filter || FAILED(filter->EnumPins(all.out())) || !all)
        return pins;
    // Next returns S_OK only while it hands back a pin, so the loop ends after the last pin or on
    // an error.
    all->Reset();
    for (;;) {
        comPtr<IPin> pin;
        if (all->Next(1, pin.out(), nullptr) != S_OK)
            break;
        PIN_DIRECTION direction;
        // Pins whose direction cannot be read are left out.
        if (SUCCEEDED(pin->QueryDirection(&direction)) && direction == PINDIR_INPUT)
            pins.push_back(std::move(pin));
    }
    return pins;
}

std::wstring pinName(IPin *pin) {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info)))
        return std::wstring();
    // QueryPinInfo returns a reference to the owning filter; it is released because only the name
    // is needed.
    if (info.pFilter)
        info.pFilter->Release();
    return info.achName;
}

} // namespace

bool readDeviceName(IPropertyBag *bag, std::wstring &name) {
    // Description is preferred; FriendlyName is tried only when Description cannot be read or
    // converted to a BSTR.
    for (const wchar_t *property : {L"Description", L"FriendlyName"}) {
        VARIANT value;
        ::VariantInit(&value);
        const bool read = SUCCEEDED(bag->Read(property, &value, nullptr)) &&
                          SUCCEEDED(::VariantChangeType(&value, &value, 0, VT_BSTR));
        if (read)
            name = value.bstrVal ? value.bstrVal : L"";
        ::VariantClear(&value);
        if (read)
            return true;
    }
    return false;
}

std::vector<std::string> getAudioInputDevices() {
    std::vector<std::string> names;
    comPtr<IEnumMoniker> monikers = audioDevices("");
    if (!monikers)
        return names;
    comPtr<IMoniker> moniker;
    // Each call to out() releases the previous moniker before Next fills it.
    while (monikers->Next(1, moniker.out(), nullptr) == S_OK) {
        std::wstring name;
        if (monikerName(moniker.get(), name))
            names.push_back(utf8OfWide(name));
    }
    return names;
}

comPtr<IBaseFilter> findFilterByName(const std::wstring &name) {
    const std::string narrow = toNarrowString(name);
    comPtr<IBaseFilter> filter;
    comPtr<IEnumMoniker> monikers = audioDevices(narrow);
    if (!monikers)
        return filter;
    comPtr<IMoniker> moniker;
    // Stops at the first device whose name matches exactly. If that device cannot be bound, this
    // throws rather than trying later devices.
    while (!filter && monikers->Next(1, moniker.out(), nullptr) == S_OK) {
        std::wstring found;
        if (!monikerName(moniker.get(), found) || found != name)
            continue;
        if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.outVoid())))
            throw std::runtime_error("Could not create filter " + narrow + " from moniker. ");
    }
    return filter;
}

comPtr<IBaseFilter> addFilterByName(IGraphBuilder *graph, const std::wstring &name) {
    if (!graph)
        throw std::runtime_error("NULL graph object in graphUtils::addFilterByName");
    comPtr<IBaseFilter> filter = findFilterByName(name);
    // A missing device returns null without touching the graph, and the caller decides whether
    // that is an error.
    if (filter && FAILED(graph->AddFilter(filter.get(), name.c_str())))
        throw std::runtime_error("Could not add filter " + utf8OfWide(name) + " to graph.");
    return filter;
}

comPtr<IBaseFilter> addFilterByCLSID(IGraphBuilder *graph, const CLSID &id, const std::wstring &name) {
    if (!graph)
        throw std::runtime_error("NULL graph object in graphUtils::addFilterByCLSID");
    comPtr<IBaseFilter> filter;
    // Only S_OK counts; any other success code also throws.
    if (::CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, IID_IBaseFilter,
                           filter.outVoid()) != S_OK ||
        !filter)
        throw std::runtime_error("Could not create filter " + utf8OfWide(name));
    if (FAILED(graph->AddFilter(filter.get(), name.c_str())))
        throw std::runtime_error("Could not add filter " + utf8OfWide(name) + " to graph.");
    return filter;
}

std::vector<std::string> getInputPins(IBaseFilter *filter) {
    std::vector<std::string> names;
    for (const comPtr<IPin> &pin : inputPins(filter))
        names.push_back(utf8OfWide(pinName(pin.get())));
    return names;
}

void selectInput(IBaseFilter *filter, const std::wstring &name) {
    for (const comPtr<IPin> &pin : inputPins(filter)) {
        comPtr<IAMAudioInputMixer> mixer = pin.query<IAMAudioInputMixer>(IID_IAMAudioInputMixer);
        // Every pin that has a mixer is switched: the named pin on and all others off. With no
        // match, all of them are off.
        if (mixer)
            mixer->put_Enable(pinName(pin.get()) == name ? TRUE : FALSE);
    }
}

} // namespace graphUtils
