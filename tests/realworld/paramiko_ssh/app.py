# An SSH session with paramiko entirely on 127.0.0.1: a server thread of
# our own (a host key loaded from a file, password authentication, exec
# requests answered by the server) and a client that connects, checks the
# host key, runs commands and reads their output and status; keys
# generated and saved as OpenSSH writes them.
import io
import logging
import socket
import threading

import paramiko

# The server's transport logs the refused client's disconnect, at a moment
# of its own.
logging.getLogger('paramiko').setLevel(logging.CRITICAL)
HOST_KEY = paramiko.RSAKey(filename='host_rsa')
print('host key', HOST_KEY.get_name(), HOST_KEY.get_bits(), HOST_KEY.get_fingerprint().hex())


class Server(paramiko.ServerInterface):
    def check_auth_password(self, username, password):
        ok = (username, password) == ('ada', 'lovelace')
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return 'password'

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == 'session' else \
            paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_exec_request(self, channel, command):
        def answer():
            # The client says it is ready once its exec request was
            # granted: no answer overtakes the grant.
            channel.recv(3)
            if command == b'whoami':
                channel.sendall(b'ada\n')
                channel.send_exit_status(0)
            else:
                channel.sendall_stderr(b'unknown: ' + command + b'\n')
                channel.send_exit_status(127)
            channel.close()
        threading.Thread(target=answer).start()
        return True


listener = socket.create_server(('127.0.0.1', 0))


def serve():
    for _ in range(2):
        conn, _ = listener.accept()
        transport = paramiko.Transport(conn)
        transport.add_server_key(HOST_KEY)
        transport.start_server(server=Server())


threading.Thread(target=serve, daemon=True).start()
port = listener.getsockname()[1]

client = paramiko.SSHClient()
client.get_host_keys().add('[127.0.0.1]:%d' % port, HOST_KEY.get_name(), HOST_KEY)
client.connect('127.0.0.1', port, username='ada', password='lovelace', look_for_keys=False,
               allow_agent=False)
for command in ('whoami', 'rm -rf /'):
    stdin, out, err = client.exec_command(command)
    stdin.write(b'go\n')
    stdin.flush()
    print(command, '->', out.read(), err.read(), out.channel.recv_exit_status())
print('cipher', client.get_transport().remote_cipher is not None)
client.close()
bad = paramiko.SSHClient()
bad.set_missing_host_key_policy(paramiko.AutoAddPolicy())
try:
    bad.connect('127.0.0.1', port, username='ada', password='wrong', look_for_keys=False,
                allow_agent=False)
except paramiko.AuthenticationException as e:
    print('refused:', e)
bad.close()

key = paramiko.Ed25519Key(filename='user_ed25519')
print('user key', key.get_name(), key.get_base64()[:20])
new = paramiko.RSAKey.generate(1024)
buf = io.StringIO()
new.write_private_key(buf, password='pw')
back = paramiko.RSAKey.from_private_key(io.StringIO(buf.getvalue()), password='pw')
print('generated', new.get_bits(), back == new, buf.getvalue().splitlines()[0])
