# Work spread over processes started with the multiprocessing start method
# its argument names ('fork', 'spawn' or 'forkserver'),
# as the program's own code asks for it (no freeze_support()): a pool
# map, processes talking through a queue and a pipe, a shared value under
# a lock, and a ProcessPoolExecutor of the same context. Two workers.
import concurrent.futures
import multiprocessing as mp
import os
import sys


def square(n):
    return n * n


def producer(queue, count):
    for i in range(count):
        queue.put(('item', i))
    queue.put(None)


def ponger(conn):
    while True:
        msg = conn.recv()
        if msg == 'stop':
            conn.close()
            return
        conn.send(msg[::-1])


def bump(counter, lock, times):
    for _ in range(times):
        with lock:
            counter.value += 1


def worker_pid(_):
    return os.getpid()


if __name__ == '__main__':
    ctx = mp.get_context(sys.argv[1])
    print('method', ctx.get_start_method())
    with ctx.Pool(2) as pool:
        print('pool', pool.map(square, range(8)))
        print('apply', pool.apply(square, (12,)))
    queue = ctx.Queue()
    p = ctx.Process(target=producer, args=(queue, 3))
    p.start()
    items = []
    while True:
        item = queue.get(timeout=60)
        if item is None:
            break
        items.append(item)
    p.join()
    print('queue', items, p.exitcode)
    parent, child = ctx.Pipe()
    p = ctx.Process(target=ponger, args=(child,))
    p.start()
    for word in ('abc', 'zot'):
        parent.send(word)
        print('pipe', parent.recv())
    parent.send('stop')
    p.join()
    counter, lock = ctx.Value('i', 0), ctx.Lock()
    workers = [ctx.Process(target=bump, args=(counter, lock, 50)) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print('counter', counter.value, [w.exitcode for w in workers])
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=ctx) as ex:
        print('executor', list(ex.map(square, [3, 4])))
        pids = set(ex.map(worker_pid, range(4)))
        print('other processes', os.getpid() not in pids)
    print('done')
