#include "setup_stubs.h"
