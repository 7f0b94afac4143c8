# Messages of a job queue serialised with msgpack: nested values, binary
# data, an extension type of our own, timestamps, a streaming unpacker fed
# in chunks, and a file of records written and read back.
import datetime

import msgpack


def default(obj):
    if isinstance(obj, complex):
        return msgpack.ExtType(42, msgpack.packb([obj.real, obj.imag]))
    raise TypeError(repr(obj))


def ext_hook(code, data):
    if code == 42:
        real, imag = msgpack.unpackb(data)
        return complex(real, imag)
    return msgpack.ExtType(code, data)


job = {'id': 7, 'args': [1, 2.5, None, True], 'blob': b'\x00\xff', 'name': 'resize',
       'z': 1 + 2j, 'nested': {'deep': [{'a': 1}]}}
packed = msgpack.packb(job, default=default, use_bin_type=True)
print(len(packed), packed[:12].hex())
print(msgpack.unpackb(packed, ext_hook=ext_hook, raw=False))
when = datetime.datetime(2023, 5, 1, 12, 0, tzinfo=datetime.timezone.utc)
ts = msgpack.packb(when, datetime=True)
print(ts.hex(), msgpack.unpackb(ts, timestamp=3))
with open('jobs.msgpack', 'wb') as f:
    packer = msgpack.Packer()
    for i in range(5):
        f.write(packer.pack({'job': i, 'payload': 'x' * i}))
unpacker = msgpack.Unpacker(raw=False)
with open('jobs.msgpack', 'rb') as f:
    while True:
        chunk = f.read(7)
        if not chunk:
            break
        unpacker.feed(chunk)
        for record in unpacker:
            print(record)
try:
    msgpack.unpackb(packed[:-3])
except Exception as e:
    print('truncated:', type(e).__name__)
print('C extension', msgpack.Packer.__module__)
