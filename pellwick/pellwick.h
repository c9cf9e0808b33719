// Start-up and main loop of pellwick.
#pragma once

extern "C" {

// What the positional command line asks for.
struct command_line {
    const char *ifname;      // null when there was no argument
    const char *config_path; // "-c FILE", else the default path
    int mac_format;          // 1 for the "-n" user-name format
    int detach;              // 1 to run as a daemon
};

// Reads the arguments: an optional "-n", an optional "-c FILE", then the
// interface and an optional "-d" by position.
// Returns: 0, or -1 when there is no interface or "-c" has no file.
int parse_command_line(int argc, char **argv, command_line *out);

// The program: start-up, then the loop, which never returns.
int pellwick_main(int argc, char **argv);

} // extern "C"
