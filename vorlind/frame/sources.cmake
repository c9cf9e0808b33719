# sources of vorlind/frame, appended to VORLIND_SOURCES
