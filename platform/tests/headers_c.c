/* Every header of the stand-ins, compiled as strict C: the maker's libraries
 * are C libraries and their headers must stay usable from C callers. */
#include "libdiag.h"
#include "tesselcommon.h"
#include "znq_nl80211_wrapper.h"
#include "znq_tools.h"
#include "znq_wire.h"
