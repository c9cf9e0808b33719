"""Layouts of the preload <-> simulator wire protocol (mirror of preload/tb_wire.h)."""
import struct

OP_HELLO, OP_BIND, OP_BIND_ACK, OP_GROUPS, OP_SEND, OP_DELIVER = 1, 2, 3, 4, 5, 6
OP_IOCTL, OP_MEM_READ, OP_MEM_DATA, OP_DONE = 10, 11, 12, 13
OP_OPEN, OP_OPEN_ACK, OP_CLOSE = 20, 21, 22

KIND_NETLINK, KIND_CONTROL = 1, 2
DEV_SOCKET, DEV_SWITCH = 1, 2
TAG_RAW, TAG_POINT = 0xFFFE, 0xFFFF

DONE_SET_U, DONE_SET_LENGTH, DONE_SET_FLAGS, DONE_PASS = 1, 2, 4, 8

HELLO = struct.Struct("=6I24s")          # op kind pid protocol sockType ptrSize comm
NLFRAME = struct.Struct("=4I")           # op a b c
IOCTL = struct.Struct("=4I2i16s16sQ2I12Q")
BLOCK = struct.Struct("=QII")            # addr len tag
MEMREAD = struct.Struct("=IIQ")          # op len addr
MEMDATA = struct.Struct("=IiII")         # op err len pad
DONE = struct.Struct("=IiiI16s4I")       # op ret err flags u length iwFlags nwrites pad
OPEN = struct.Struct("=IIiI64s")         # op flags fd pad path
OPENACK = struct.Struct("=Ii")           # op err

assert HELLO.size == 48 and NLFRAME.size == 16 and IOCTL.size == 168
assert BLOCK.size == 16 and MEMREAD.size == 16 and MEMDATA.size == 16
assert DONE.size == 48 and OPEN.size == 80 and OPENACK.size == 8


def pad8(n):
    return (n + 7) & ~7


def cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")
