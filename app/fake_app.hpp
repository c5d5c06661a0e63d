// The application handle without a display lives beside the handle's
// interface; this name stays for the tests that include it.
#pragma once

#include "platform/shell/fake_app.hpp"
