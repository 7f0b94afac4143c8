# TLS set up as clients do: certifi's CA bundle loaded into an SSL
# context, and a local TLS server (a self-signed certificate made with
# cryptography) reached with the client verifying against its own CA.
import datetime
import os
import socket
import ssl
import threading

import certifi
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

bundle = certifi.where()
print('bundle exists', os.path.isfile(bundle), os.path.basename(bundle))
with open(bundle) as f:
    count = f.read().count('BEGIN CERTIFICATE')
print('many CAs', count > 100)
ctx = ssl.create_default_context(cafile=bundle)
print('loaded', ctx.cert_store_stats()['x509_ca'] == count)
print('contents', certifi.contents().count('BEGIN CERTIFICATE') == count)

key = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, '127.0.0.1')])
now = datetime.datetime.utcnow()
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(1).not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName([x509.IPAddress(
            __import__('ipaddress').ip_address('127.0.0.1'))]), False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
        .sign(key, hashes.SHA256()))
os.makedirs('tls', exist_ok=True)
with open('tls/cert.pem', 'wb') as f:
    f.write(cert.public_bytes(serialization.Encoding.PEM))
with open('tls/key.pem', 'wb') as f:
    f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))
server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
server_ctx.load_cert_chain('tls/cert.pem', 'tls/key.pem')
listener = socket.create_server(('127.0.0.1', 0))


def serve():
    conn, _ = listener.accept()
    with server_ctx.wrap_socket(conn, server_side=True) as tls:
        tls.sendall(b'hello over ' + tls.version().encode()[:3])


threading.Thread(target=serve, daemon=True).start()
client_ctx = ssl.create_default_context(cafile='tls/cert.pem')
with socket.create_connection(listener.getsockname()) as raw:
    with client_ctx.wrap_socket(raw, server_hostname='127.0.0.1') as tls:
        print(tls.recv(100).decode(), tls.getpeercert()['subject'])
for p in ('tls/cert.pem', 'tls/key.pem'):
    os.remove(p)
os.rmdir('tls')
