/*
 * tesselcommon: support library of the multicast daemon.
 *
 * Log modules, a single-threaded event loop, a line-oriented command shell on
 * the loopback interface, a buffered reader and comma splitting. Every record
 * handed to the library (timers, ready records, readers, menus) is owned by the
 * caller and must stay valid for as long as it is registered; the library never
 * frees them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TESSEL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TESSEL_PRINTF(fmt, args)
#endif

/* ---------------------------------------------------------------- Log --- */

/* Levels: 0 failures, 1 milestones and warnings, 2 tracing, 3 detail. */
enum {
    DBG_LVL_ERR = 0,
    DBG_LVL_INFO = 1,
    DBG_LVL_TRACE = 2,
    DBG_LVL_DETAIL = 3,
};

/* Passed once to dbgInit1: the tag put in front of every line and the name of
 * the environment variable holding "module=level,..." settings. */
struct dbgOptions {
    const char *Tag;
    const char *LevelsName;
};

/* One log module. Callers read and set Level directly: it is the third 32-bit
 * word of the record on every target. */
struct dbgModule {
    uint32_t Magic;         /* DBG_MODULE_MAGIC */
    uint32_t Index;         /* creation order, from 0 */
    uint32_t Level;         /* lines of a level <= Level are written */
    uint32_t Reserved;      /* unused, deliberately: keeps Name where callers of the record expect it */
    const char *Name;       /* module name, owned by the library */
    struct dbgModule *Next; /* library's list of modules */
};

#define DBG_MODULE_MAGIC 0x44424721u
#define DBG_MODULE_NAME_MAX 31

typedef struct dbgModule *dbgModuleHandle;

/* Sets the tag and reads the level settings: a comma list of module=level
 * items, where the module "all" names every module. A module's own item beats
 * "all"; a module named by nobody starts at level 1. Later calls change
 * nothing. */
void dbgInit1(const struct dbgOptions *Options);
/* Returns the module named Name, made on first use; never null. A name longer
 * than DBG_MODULE_NAME_MAX is cut. */
struct dbgModule *dbgModuleFind(const char *Name);
/* Writes one line to standard error when Level <= the module's level. A
 * newline is added unless the formatted text ends with one. */
void Dbgf(struct dbgModule *Module, int Level, const char *Format, ...) TESSEL_PRINTF(3, 4);

/* Nonzero when a line of Level would be written for Module (null: level 1). */
static inline int dbgLevelOn(const struct dbgModule *Module, int Level)
{
    uint32_t level = Level < 0 ? 0u : (uint32_t)Level;
    return level <= (Module ? Module->Level : 1u);
}

/* Calls test the level first, so a line that is off costs a comparison and
 * none of its arguments is formatted or even passed. (Dbgf) is the function. */
#define Dbgf(Module, Level, ...)                                                                             \
    do {                                                                                                     \
        struct dbgModule *dbgfModule_ = (Module);                                                            \
        int dbgfLevel_ = (Level);                                                                            \
        if (dbgLevelOn(dbgfModule_, dbgfLevel_))                                                             \
            (Dbgf)(dbgfModule_, dbgfLevel_, __VA_ARGS__);                                                    \
    } while (0)

/* --------------------------------------------------------- Event loop --- */

typedef void (*evloopHandler)(void *Cookie);

/* Caller-owned timer. Create prepares it; Register arms it (replacing an
 * earlier arming); the handler runs once per arming. */
struct evloopTimeout {
    struct evloopTimeout *Next; /* library's list of armed timers */
    struct evloopTimeout *Prev;
    const char *Name;
    evloopHandler Handler;
    void *Cookie;
    uint64_t DueUs;  /* monotonic due time in microseconds */
    uint64_t ArmSeq; /* arming order; a timer armed during a pass waits for the next */
    int Armed;
};

/* Caller-owned ready record: while registered, the handler runs whenever Fd
 * is readable. Register and Unregister may be repeated in any order. */
struct evloopReady {
    struct evloopReady *Next; /* library's list of registered records */
    struct evloopReady *Prev;
    const char *Name;
    int Fd;
    evloopHandler Handler;
    void *Cookie;
    int Registered;
    int Write; /* library use: wait for writability instead */
};

void evloopTimeoutCreate(struct evloopTimeout *Timer, const char *Name, evloopHandler Handler, void *Cookie);
/* Arms the timer to run after Seconds + Microseconds; (0, 0) means the next pass. */
void evloopTimeoutRegister(struct evloopTimeout *Timer, unsigned Seconds, unsigned Microseconds);
void evloopTimeoutUnregister(struct evloopTimeout *Timer);

void evloopReadReadyCreate(struct evloopReady *Ready, const char *Name, int Fd, evloopHandler Handler,
                           void *Cookie);
void evloopReadyRegister(struct evloopReady *Ready);
void evloopReadyUnregister(struct evloopReady *Ready);

/* Clears an earlier stop request. */
void evloopRunPrepare(void);
/* One pass: waits for the first due timer or readable descriptor, then runs
 * the due timers and the handlers of readable descriptors. Returns at once
 * when a stop was requested. */
void evloopOnce(void);
/* Nonzero once evloopAbort was called. */
int evloopIsAbort(void);
/* Asks the loop to stop; safe inside a signal handler. */
void evloopAbort(void);

/* ------------------------------------------------------- Command shell --- */

/* One client session; opaque to menu code. */
struct cmdContext;

/* A handler gets its session and the text after its command word (words are
 * taken from it with cmdWordFirst / cmdWordNext). */
typedef void (*cmdHandler)(struct cmdContext *Context, const char *Words);

/* Menu record. A top-level item has cmdMenu as handler and its row array as
 * Arg. Help is a null-ended list of lines, the first a one-line summary. Row
 * arrays begin with the h, help and q rows below and end with an all-zero row. */
struct cmdMenuItem {
    const char *Name;
    cmdHandler Handler;
    const void *Arg;
    const char *const *Help;
};

/* Adds a top-level menu (kept in the order added). Returns 0, -1 when Item
 * is null or has no name. */
int cmdMainMenuAdd(const struct cmdMenuItem *Item);
/* Opens the shell on 127.0.0.1:Port and serves it from the event loop.
 * Returns 0, -1 when the socket cannot be opened. */
int cshInit(int Port);

/* Writes formatted text to the client of Context. */
void cmdf(struct cmdContext *Context, const char *Format, ...) TESSEL_PRINTF(2, 3);
/* The Arg of the menu item whose handler is running. */
const void *cmdArg(struct cmdContext *Context);

/* Library handlers and their help lines for the standard rows. */
void cmdMenu(struct cmdContext *Context, const char *Words);
void cmdHelpShort(struct cmdContext *Context, const char *Words);
void cmdHelpLong(struct cmdContext *Context, const char *Words);
void cmdQuit(struct cmdContext *Context, const char *Words);
extern const char *const cmdHelpShortHelp[];
extern const char *const cmdHelpLongHelp[];
extern const char *const cmdQuitHelp[];

/* Words are runs of non-blank characters inside the handler's text; a word
 * pointer points into that text. First/Next return null when no word is left. */
const char *cmdWordFirst(const char *Text);
const char *cmdWordNext(const char *Word);
/* Nonzero when Word is exactly Text. */
int cmdWordEq(const char *Word, const char *Text);
int cmdWordLen(const char *Word);
/* Copies Word into Dst (Size bytes, NUL-terminated, cut when longer). A null
 * Word gives an empty string. */
void cmdWordCopy(char *Dst, const char *Word, int Size);

/* ----------------------------------------------------- Buffered reader --- */

/* Caller-owned reader. While fewer than BufSize bytes are held, readable data
 * on Fd is appended to Buf and the callback runs; the callback looks at Buf,
 * NBytes and Error and drops what it has handled with bufrdConsume. A full
 * buffer pauses reading until bytes are consumed; a read error or end of file
 * sets Error and stops reading for good. */
struct bufrd {
    struct evloopReady Ready;
    evloopHandler Callback;
    void *Cookie;
    char *Buf;   /* buffer start */
    int BufSize; /* capacity of Buf */
    int NBytes;  /* bytes held from the start of Buf */
    int Error;   /* nonzero after a read error or end of file */
};

/* Allocates the buffer and starts reading Fd. On allocation failure the
 * reader is created with Error set and does not read. */
void bufrdCreate(struct bufrd *Reader, const char *Name, int Fd, int Size, evloopHandler Callback,
                 void *Cookie);
/* Drops the first N bytes (all of them when N >= NBytes) and resumes reading. */
void bufrdConsume(struct bufrd *Reader, int N);
/* Stops reading and frees the buffer; the caller closes Fd. */
void bufrdDestroy(struct bufrd *Reader);

/* ---------------------------------------------------------------- Text --- */

/* Splits Text at Token into at most MaxTokens tokens, each copied NUL-
 * terminated into consecutive SlotSize-byte slots of Slots (cut to
 * SlotSize - 1 characters). Blanks around a token are dropped and empty
 * tokens are skipped. Returns the number of tokens stored. */
int splitByToken(const char *Text, int MaxTokens, int SlotSize, void *Slots, char Token);

#ifdef __cplusplus
}
#endif
