# sources of vorlind/multicast, appended to VORLIND_SOURCES
