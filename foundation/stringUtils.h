#pragma once
// Another name under which the text utilities are included.
#include "foundation/textUtils.h"
