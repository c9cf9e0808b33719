"""Lets time pass for a program at once: the preload library adds the offset
held in a file to the program's monotonic clocks, and a second one to its wall
clock (see TB_CLOCK_FILE in preload/tb_preload.cpp). Start the program with
`env`, then `advance` or `step_wall`."""
import struct

PATH = "/tmp/tb-clock"


class ProcessClock:
    def __init__(self, view):
        self.host = view.file(PATH, struct.pack("=qq", 0, 0))
        self.offset_ns = 0
        self.wall_offset_ns = 0
        self.env = {"TB_CLOCK_FILE": PATH}

    def advance(self, seconds):
        """Moves the program's monotonic clock forward; rewritten in place,
        because the program has the file mapped."""
        self.offset_ns += int(seconds * 1e9)
        with open(self.host, "r+b") as f:
            f.write(struct.pack("=q", self.offset_ns))

    def step_wall(self, seconds):
        """Steps the program's wall clock (either way); its monotonic clocks
        do not move."""
        self.wall_offset_ns += int(seconds * 1e9)
        with open(self.host, "r+b") as f:
            f.seek(8)
            f.write(struct.pack("=q", self.wall_offset_ns))
