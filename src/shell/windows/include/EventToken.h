// The one type of the Windows Runtime event headers that the WebView2 SDK's header uses and
// mingw-w64 does not ship: the token an add_* event registration returns and the matching
// remove_* takes back.
#pragma once

#include <stdint.h>

typedef struct EventRegistrationToken {
  int64_t value;
} EventRegistrationToken;
