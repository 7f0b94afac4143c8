# A Django site served on 127.0.0.1 by Django's own development server
# class (WSGIServer with its request handler, threaded, an ephemeral
# port) and queried over HTTP: views, a template string, JSON and a 404.
import json
import threading
import urllib.error
import urllib.request

import django
from django.conf import settings

settings.configure(
    DEBUG=False, SECRET_KEY='not-secret', ALLOWED_HOSTS=['127.0.0.1'], ROOT_URLCONF=__name__,
    INSTALLED_APPS=['django.contrib.contenttypes', 'django.contrib.auth'],
    DATABASES={'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': ':memory:'}},
    TEMPLATES=[{'BACKEND': 'django.template.backends.django.DjangoTemplates'}],
    USE_TZ=True,
)
django.setup()

from django.core.handlers.wsgi import WSGIHandler  # noqa: E402
from django.core.servers.basehttp import WSGIRequestHandler, WSGIServer, ThreadedWSGIServer  # noqa: E402,E501
from django.http import HttpResponse, JsonResponse  # noqa: E402
from django.template import Context, Template  # noqa: E402
from django.urls import path  # noqa: E402


def hello(request, name):
    t = Template('Hello {{ name|capfirst }}, {{ n|pluralize:"item,items" }} {{ when|date:"Y" }}')
    return HttpResponse(t.render(Context({'name': name, 'n': 2, 'when': None})))


def data(request):
    return JsonResponse({'method': request.method, 'query': request.GET.dict()})


urlpatterns = [path('hello/<str:name>/', hello), path('data/', data)]


class QuietHandler(WSGIRequestHandler):
    def log_message(self, *args):
        pass


server = ThreadedWSGIServer(('127.0.0.1', 0), QuietHandler)
server.set_app(WSGIHandler())
threading.Thread(target=server.serve_forever, daemon=True).start()
base = 'http://127.0.0.1:%d' % server.server_address[1]


def get(p):
    try:
        with urllib.request.urlopen(base + p, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ''


print(get('/hello/ada/'))
status, body = get('/data/?a=1&b=two')
print(status, json.loads(body))
print(get('/none/')[0])
print(issubclass(ThreadedWSGIServer, WSGIServer))
server.shutdown()
