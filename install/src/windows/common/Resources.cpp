#include "windows/common/Resources.h"
