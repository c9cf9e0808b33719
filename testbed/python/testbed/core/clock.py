"""Lets time pass for a program at once: the preload library adds the offset
held in a file to the program's monotonic clocks (see TB_CLOCK_FILE in
preload/tb_preload.cpp). Start the program with `env`, then `advance`."""
import struct

PATH = "/tmp/tb-clock"


class ProcessClock:
    def __init__(self, view):
        self.host = view.file(PATH, struct.pack("=q", 0))
        self.offset_ns = 0
        self.env = {"TB_CLOCK_FILE": PATH}

    def advance(self, seconds):
        """Moves the program's monotonic clock forward; rewritten in place,
        because the program has the file mapped."""
        self.offset_ns += int(seconds * 1e9)
        with open(self.host, "r+b") as f:
            f.write(struct.pack("=q", self.offset_ns))
