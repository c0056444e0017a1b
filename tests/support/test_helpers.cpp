#include "support/test_helpers.h"
