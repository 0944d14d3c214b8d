#pragma once
// Finding sound-card capture devices, their filters and input pins for the
// DirectShow capture graph. Every failure throws std::runtime_error with the
// text given. Windows build only; the choices made from the lists are in
// captureChoice.h, which tests run over made-up lists.

#include <string>
#include <vector>

#include <dshow.h>

#include "audio/capture/win32/comPtr.h"

namespace graphUtils {

// The names of the audio capture devices, in enumeration order.
std::vector<std::string> getAudioInputDevices();
// The device's filter added to the graph under its name, or null when no
// device has that name.
comPtr<IBaseFilter> addFilterByName(IGraphBuilder *graph, const std::wstring &name);
// A new filter of the class, added to the graph under the name.
comPtr<IBaseFilter> addFilterByCLSID(IGraphBuilder *graph, const CLSID &id, const std::wstring &name);
// The device's filter, or null.
comPtr<IBaseFilter> findFilterByName(const std::wstring &name);
// The names of the filter's input pins, in order (empty for a null filter).
std::vector<std::string> getInputPins(IBaseFilter *filter);
// Enables the input pin of that name on the device's mixer and disables the others.
void selectInput(IBaseFilter *filter, const std::wstring &name);
// The device's "Description", else its "FriendlyName"; false when neither.
bool readDeviceName(IPropertyBag *bag, std::wstring &name);

} // namespace graphUtils
