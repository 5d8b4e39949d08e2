#include "core/kztWebSocket_Classes_HTTP2.h"
