#include "internal/updater/flow.h"
#include <gtest/gtest.h>
namespace larkspur::updater {
}
