// Start-up and main loop of pellwick.
#pragma once

extern "C" {

// What the positional command line asks for.
struct command_line {
    const char *ifname; // null when there was no argument
    int mac_format;     // 1 for the "-n" user-name format
    int detach;         // 1 to run as a daemon
};

// Reads the positional arguments. Returns: 0, or -1 when there is none.
int parse_command_line(int argc, char **argv, command_line *out);

// The program: start-up, then the loop, which never returns.
int pellwick_main(int argc, char **argv);

} // extern "C"
