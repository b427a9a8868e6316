// What boardhal's replies mean: the status of each request, as boardhal(1)
// documents it. The numbers are Linux errno values where one fits, so that a
// tester reading a refused request's number can look it up.
#pragma once

#include <cerrno>

#include "ServiceRoles.h"

namespace board::status {

constexpr int kDone = 0;
// The accelerometer was not at rest (or upright) within the tolerance, or its self-test failed.
constexpr int kCheckFailed = 1;
// A device attribute could not be read or written (the cause is logged).
constexpr int kDeviceError = EIO;
// Another connected client holds that change.
constexpr int kBusy = EBUSY;
// The board file names no such device, or the board lacks it.
constexpr int kNoDevice = ENODEV;
// Arguments not understood: an unknown mode, port or item, a level above 10.
constexpr int kInvalid = ipc::status::kInvalid;
// The service has no such operation.
constexpr int kUnsupported = ipc::status::kUnsupported;

static_assert(kDeviceError == 5 && kBusy == 16 && kNoDevice == 19 && kInvalid == 22 && kUnsupported == 38,
              "the statuses are the numbers boardhal(1) documents");

}  // namespace board::status
