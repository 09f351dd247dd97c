// Embedded-browser stand-in: the request context. Browsers and URL requests always use the global
// context; no other context exists.
#pragma once

#include "platform/cef/CefBase.h"

class CefRequestContext : public virtual CefBaseRefCounted { };
