# What a monitoring agent reads of its own process and the machine with
# psutil: its open files and descriptors, threads, children, memory and
# CPU, and a listening socket of its own.
import os
import socket
import subprocess
import sys
import threading

import psutil

me = psutil.Process()
print('pid matches', me.pid == os.getpid(), 'status', me.status())
print('fds', me.num_fds())
print('open files', sorted(os.path.basename(f.path) for f in me.open_files()))
with open('log.txt', 'w') as log:
    print('open files with log', sorted(os.path.basename(f.path) for f in me.open_files()))
print('threads', me.num_threads())
t = threading.Thread(target=lambda: threading.Event().wait(0.5))
t.start()
print('threads running one', me.num_threads())
t.join()
child = subprocess.Popen(['sleep', '5'])
print('children', [c.name() for c in me.children()])
child.kill()
child.wait()
print('memory rss > 0', me.memory_info().rss > 0, 'cpu times', len(me.cpu_times()) >= 2)
print('cwd', me.cwd() == os.getcwd(), 'parent alive', me.parent() is not None)
srv = socket.socket()
srv.bind(('127.0.0.1', 0))
srv.listen()
port = srv.getsockname()[1]
print('listening', [c.status for c in me.connections() if c.laddr.port == port])
srv.close()
print('cpus', psutil.cpu_count() >= 1, 'memory', psutil.virtual_memory().total > 0)
print('disk', psutil.disk_usage('/').total > 0, 'boot', psutil.boot_time() > 0)
print('argv ends', me.cmdline()[-1:] == sys.argv[-1:])
