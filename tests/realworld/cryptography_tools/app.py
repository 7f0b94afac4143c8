# What an application does with cryptography: hashes, HMAC, key
# derivation, authenticated encryption, RSA and Ed25519 signatures, a
# self-signed X.509 certificate and Fernet tokens; every random input fixed
# where the result is printed.
import datetime

from cryptography import x509
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric import ed25519, padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.x509.oid import NameOID

h = hashes.Hash(hashes.SHA256())
h.update(b'hello world')
print('sha256', h.finalize().hex())
mac = hmac.HMAC(b'key', hashes.SHA1())
mac.update(b'message')
print('hmac', mac.finalize().hex())
key = PBKDF2HMAC(hashes.SHA256(), 32, b'salt' * 4, 1000).derive(b'password')
print('pbkdf2', key.hex())
print('hkdf', HKDF(hashes.SHA256(), 16, b'salt', b'info').derive(b'secret').hex())
nonce = bytes(12)
ct = AESGCM(key).encrypt(nonce, b'attack at dawn', b'header')
print('aesgcm', ct.hex(), AESGCM(key).decrypt(nonce, ct, b'header'))
print('chacha', ChaCha20Poly1305(key).encrypt(nonce, b'x', None).hex())

seed = bytes(range(32))
ed = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
sig = ed.sign(b'release 1.0')
print('ed25519', sig.hex()[:32])
ed.public_key().verify(sig, b'release 1.0')
rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
pss = padding.PSS(padding.MGF1(hashes.SHA256()), padding.PSS.MAX_LENGTH)
rsa_sig = rsa_key.sign(b'data', pss, hashes.SHA256())
rsa_key.public_key().verify(rsa_sig, b'data', pss, hashes.SHA256())
print('rsa', rsa_key.key_size, len(rsa_sig))
pem = rsa_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.BestAvailableEncryption(b'pw'))
back = serialization.load_pem_private_key(pem, b'pw')
print('pem', pem.splitlines()[0].decode(), back.key_size)

name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'zot.example'),
                  x509.NameAttribute(NameOID.ORGANIZATION_NAME, 'Zot')])
start = datetime.datetime(2023, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
        .public_key(ed.public_key()).serial_number(1000)
        .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=365))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName('zot.example')]), False)
        .sign(ed, None))
print(cert.subject.rfc4514_string(), cert.serial_number, cert.not_valid_after)
print('cert sha256', cert.fingerprint(hashes.SHA256()).hex()[:16])
with open('cert.pem', 'wb') as f:
    f.write(cert.public_bytes(serialization.Encoding.PEM))
loaded = x509.load_pem_x509_certificate(open('cert.pem', 'rb').read())
print(loaded.extensions.get_extension_for_class(x509.SubjectAlternativeName).value)
f = Fernet(Fernet.generate_key())
print('fernet', f.decrypt(f.encrypt(b'secret message')))
