# sources of vorlind/interfaces, appended to VORLIND_SOURCES
