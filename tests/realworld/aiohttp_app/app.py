# An asyncio web service with aiohttp on 127.0.0.1 (an ephemeral port) and
# a client session talking to it: routes, JSON, a middleware, a
# WebSocket, concurrent requests and a clean shutdown.
import asyncio

import aiohttp
from aiohttp import web


@web.middleware
async def stamp(request, handler):
    response = await handler(request)
    response.headers['X-Served-By'] = 'zot'
    return response


async def hello(request):
    return web.Response(text='hello %s' % request.match_info.get('name', 'world'))


async def total(request):
    data = await request.json()
    return web.json_response({'total': sum(data['values'])})


async def echo_ws(request):
    ws = web.WebSocketResponse()
    await ws.prepare(request)
    async for msg in ws:
        if msg.type == aiohttp.WSMsgType.TEXT:
            await ws.send_str(msg.data.upper())
    return ws


async def main():
    app = web.Application(middlewares=[stamp])
    app.add_routes([web.get('/', hello), web.get('/hello/{name}', hello),
                    web.post('/total', total), web.get('/ws', echo_ws)])
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, '127.0.0.1', 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    base = 'http://127.0.0.1:%d' % port
    async with aiohttp.ClientSession() as session:
        async with session.get(base + '/hello/ada') as r:
            print(r.status, await r.text(), r.headers['X-Served-By'])
        async with session.post(base + '/total', json={'values': [1, 2, 3.5]}) as r:
            print(r.status, await r.json())
        async with session.get(base + '/missing') as r:
            print(r.status)
        texts = await asyncio.gather(*(session.get(base + '/hello/%d' % i) for i in range(3)))
        print(sorted([await r.text() for r in texts]))
        async with session.ws_connect(base + '/ws') as ws:
            await ws.send_str('ping')
            print('ws', (await ws.receive()).data)
    await runner.cleanup()
    print('closed')


asyncio.run(main())
