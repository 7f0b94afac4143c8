# A Flask application served by Werkzeug's threaded server on 127.0.0.1 (an
# ephemeral port) and queried over HTTP with urllib, as a deployment smoke
# test does: HTML, JSON, a streamed response, a 404 and a 405.
import json
import logging
import threading
import urllib.error
import urllib.request

from flask import Flask, Response, jsonify, render_template_string, request
from werkzeug.serving import make_server

app = Flask(__name__)
PAGE = '<title>{{ title }}</title><p>{{ items|join(", ") }}</p>'


@app.route('/')
def home():
    return render_template_string(PAGE, title='Shop', items=['pen', 'ink'])


@app.route('/api/echo', methods=['POST'])
def echo():
    return jsonify(got=request.get_json(), agent=request.user_agent.string[:6])


@app.route('/stream')
def stream():
    return Response((str(i) + '\n' for i in range(3)), mimetype='text/plain')


logging.getLogger('werkzeug').setLevel(logging.ERROR)
server = make_server('127.0.0.1', 0, app, threaded=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
base = 'http://127.0.0.1:%d' % server.server_port


def fetch(path, data=None):
    req = urllib.request.Request(base + path, data=data, headers={
        'Content-Type': 'application/json', 'User-Agent': 'smoke/1'})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.headers.get_content_type(), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get_content_type(), ''


print(fetch('/'))
print(fetch('/api/echo', json.dumps({'n': [1, 2]}).encode()))
print(fetch('/stream'))
print(fetch('/nowhere')[0], fetch('/api/echo')[0])
server.shutdown()
