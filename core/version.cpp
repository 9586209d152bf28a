// The library's version text, from the generated version header.
#include "dataplane.h"

extern "C" const char *dp_version(void) { return VANTREL_VERSION_STRING; }
