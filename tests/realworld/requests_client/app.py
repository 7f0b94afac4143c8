# An API client with requests against a small JSON service on 127.0.0.1
# that the program starts itself: GET with parameters, POST of JSON, a
# session with cookies, a redirect, an error status and a timeout.
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import certifi
import requests


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith('/items'):
            self.reply(200, {'path': self.path, 'items': [1, 2, 3]})
        elif self.path == '/login':
            self.reply(200, {'ok': True}, [('Set-Cookie', 'session=abc123; Path=/')])
        elif self.path == '/me':
            self.reply(200, {'cookie': self.headers.get('Cookie')})
        elif self.path == '/old':
            self.send_response(302)
            self.send_header('Location', '/items?moved=1')
            self.send_header('Content-Length', '0')
            self.end_headers()
        else:
            self.reply(404, {'error': 'not found'})

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))
        self.reply(201, {'received': body, 'type': self.headers['Content-Type']})


server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = 'http://127.0.0.1:%d' % server.server_address[1]

r = requests.get(base + '/items', params={'q': 'x y', 'n': 2})
print(r.status_code, r.json())
r = requests.post(base + '/items', json={'name': 'widget', 'qty': 2})
print(r.status_code, r.json())
with requests.Session() as s:
    s.get(base + '/login')
    print(s.get(base + '/me').json(), dict(s.cookies))
r = requests.get(base + '/old')
print(r.status_code, [h.status_code for h in r.history], r.json()['path'])
r = requests.get(base + '/missing')
try:
    r.raise_for_status()
except requests.HTTPError as e:
    print('HTTPError', e.response.status_code)
try:
    requests.get('http://127.0.0.1:1/', timeout=2)
except requests.ConnectionError:
    print('connection refused')
print('ca bundle', certifi.where().endswith('.pem'), requests.utils.default_user_agent()[:9])
server.shutdown()
