# yt-dlp used as a library without the network: a page with an HTML5
# video served on 127.0.0.1 by the program itself, extracted and
# downloaded through the generic extractor, and yt-dlp's AES helpers
# (PyCryptodome's native ciphers when present) and text utilities.
import functools
import http.server
import os
import threading

import yt_dlp
from yt_dlp.aes import (aes_cbc_decrypt_bytes, aes_cbc_encrypt_bytes,
                        aes_gcm_decrypt_and_verify_bytes)
from yt_dlp.dependencies import Cryptodome
from yt_dlp.utils import format_bytes, parse_duration, sanitize_filename, unified_strdate

os.makedirs('site', exist_ok=True)
with open('site/page.html', 'w') as f:
    f.write('<html><head><title>Holiday clip</title></head><body><video controls>'
            '<source src="/clip.mp4" type="video/mp4"></video></body></html>')
with open('site/clip.mp4', 'wb') as f:
    f.write(bytes(range(256)) * 64)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(('127.0.0.1', 0),
                                         functools.partial(Quiet, directory='site'))
threading.Thread(target=server.serve_forever, daemon=True).start()
url = 'http://127.0.0.1:%d/page.html' % server.server_address[1]
print(yt_dlp.version.__version__)
ydl = yt_dlp.YoutubeDL({'quiet': True, 'no_warnings': True, 'noprogress': True,
                        'outtmpl': 'downloads/%(title)s.%(ext)s'})
info = ydl.extract_info(url, download=True)
print(info['title'], info['extractor'], info['ext'], len(info['formats']))
print(sorted(os.listdir('downloads')))
key, iv = bytes(range(16)), bytes(16)
ct = aes_cbc_encrypt_bytes(b'secret data here', key, iv)
print(ct.hex(), aes_cbc_decrypt_bytes(ct, key, iv))
try:
    aes_gcm_decrypt_and_verify_bytes(ct, key, bytes(16), iv)
except ValueError as e:
    print('gcm', type(e).__name__)
print('Cryptodome', Cryptodome is not None and Cryptodome.__name__)
print(parse_duration('1:02:03'), unified_strdate('March 5, 2023'), format_bytes(123456789),
      sanitize_filename('a/b:c?'))
print('extractors', len(list(yt_dlp.extractor.gen_extractor_classes())) > 1000)
server.shutdown()
