#include "helpers/duration.h"
