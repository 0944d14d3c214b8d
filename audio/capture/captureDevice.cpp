/*
 * Picks, from the configured name alone, both the capture implementation and the name it is opened
 * and logged under; no device is looked up here.
 */
#include "audio/capture/captureDevice.h"

#include "audio/capture/alsaCaptureDevice.h"
#include "audio/capture/ossCaptureDevice.h"

const char *const captureLogPrefix = "[captureUnix] ";

std::string captureDeviceName(const std::string &device) { return device.empty() ? "default" : device; }

std::unique_ptr<captureDevice> makeCaptureDevice(const std::string &device) {
    if (!device.empty() && device[0] == '/')
        return std::unique_ptr<captureDevice>(new ossCaptureDevice());
    return std::unique_ptr<captureDevice>(new alsaCaptureDevice());
}
