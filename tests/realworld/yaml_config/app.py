# A service's configuration: YAML read with anchors and custom tags,
# merged with defaults, validated and dumped back, with the C loader when
# the build has it.
import yaml

DOC = """
defaults: &defaults
  retries: 3
  timeout: 2.5
  hosts: [alpha, beta]
services:
  web:
    <<: *defaults
    port: 8080
    tls: !env TLS_MODE
  worker:
    <<: *defaults
    retries: 5
    when: 2023-04-01
"""


class Env(yaml.YAMLObject):
    yaml_tag = '!env'
    yaml_loader = [yaml.SafeLoader] + ([yaml.CSafeLoader] if hasattr(yaml, 'CSafeLoader') else [])

    def __init__(self, name):
        self.name = name

    @classmethod
    def from_yaml(cls, loader, node):
        return cls(loader.construct_scalar(node))

    def __repr__(self):
        return 'Env(%r)' % self.name


config = yaml.safe_load(DOC)
for name, svc in sorted(config['services'].items()):
    print(name, sorted(svc.items()))
print(yaml.dump({'list': [1, 2.5, None, True], 'nested': {'a': 'b'}}, sort_keys=True))
docs = list(yaml.safe_load_all('a: 1\n---\nb: [x, y]\n'))
print(docs)
print('C loader', hasattr(yaml, 'CSafeLoader'))
if hasattr(yaml, 'CSafeLoader'):
    print(yaml.load(DOC, Loader=yaml.CSafeLoader)['services']['web']['port'])
with open('out.yaml', 'w') as f:
    yaml.safe_dump(config['defaults'], f, default_flow_style=False)
try:
    yaml.safe_load('a: [1, 2')
except yaml.YAMLError as e:
    print('error:', str(e).splitlines()[0])
