# A one-file Django project: settings configured in code, the auth and
# contenttypes applications migrated into an in-memory SQLite database, a
# model-backed view rendered with a template beside the script, the
# admin's URLs, a form, a management command and the test client.
import os
import sys

import django
from django.conf import settings

HERE = os.path.dirname(os.path.abspath(__file__))
settings.configure(
    DEBUG=False,
    SECRET_KEY='not-secret',
    ALLOWED_HOSTS=['testserver', '127.0.0.1'],
    ROOT_URLCONF=__name__,
    DATABASES={'default': {'ENGINE': 'django.db.backends.sqlite3', 'NAME': ':memory:'}},
    INSTALLED_APPS=['django.contrib.auth', 'django.contrib.contenttypes',
                    'django.contrib.sessions', 'django.contrib.messages',
                    'django.contrib.admin'],
    MIDDLEWARE=['django.contrib.sessions.middleware.SessionMiddleware',
                'django.middleware.common.CommonMiddleware',
                'django.contrib.auth.middleware.AuthenticationMiddleware',
                'django.contrib.messages.middleware.MessageMiddleware'],
    TEMPLATES=[{'BACKEND': 'django.template.backends.django.DjangoTemplates',
                'DIRS': [os.path.join(HERE, 'templates')], 'APP_DIRS': True,
                'OPTIONS': {'context_processors': [
                    'django.contrib.auth.context_processors.auth',
                    'django.contrib.messages.context_processors.messages',
                    'django.template.context_processors.request']}}],
    USE_TZ=True, TIME_ZONE='UTC', LANGUAGE_CODE='en-us', USE_I18N=True,
    DEFAULT_AUTO_FIELD='django.db.models.AutoField',
)
django.setup()

from django import forms  # noqa: E402
from django.contrib import admin  # noqa: E402
from django.contrib.auth.models import User  # noqa: E402
from django.core.management import call_command  # noqa: E402
from django.http import JsonResponse  # noqa: E402
from django.shortcuts import render  # noqa: E402
from django.test import Client  # noqa: E402
from django.urls import path  # noqa: E402
from django.utils import translation  # noqa: E402


class SignupForm(forms.Form):
    username = forms.CharField(max_length=20)
    age = forms.IntegerField(min_value=0)


def users(request):
    return render(request, 'users.html', {'users': User.objects.order_by('username')})


def signup(request):
    form = SignupForm(request.POST)
    if form.is_valid():
        User.objects.create_user(form.cleaned_data['username'])
        return JsonResponse({'created': form.cleaned_data['username']}, status=201)
    return JsonResponse({'errors': form.errors.get_json_data()}, status=400)


urlpatterns = [path('users/', users), path('signup/', signup), path('admin/', admin.site.urls)]

if __name__ == '__main__':
    call_command('migrate', verbosity=0, interactive=False)
    User.objects.create_user('grace', is_staff=True)
    client = Client()
    print(client.get('/users/').content.decode().strip())
    r = client.post('/signup/', {'username': 'linus', 'age': '30'})
    print(r.status_code, r.json())
    r = client.post('/signup/', {'username': '', 'age': '-1'})
    print(r.status_code, sorted(r.json()['errors']))
    print(client.get('/users/').content.decode().split())
    r = client.get('/admin/')
    print('admin', r.status_code, r['Location'])
    print('login page', client.get('/admin/login/').status_code)
    print(client.get('/nowhere/').status_code)
    with translation.override('fr'):
        print(translation.gettext('Log in'), translation.gettext('This field is required.'))
    call_command('check', stdout=sys.stdout)
    print(django.get_version().split('.')[0])
