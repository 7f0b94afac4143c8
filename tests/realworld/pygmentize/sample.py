import sys


class Greeter(object):
    """Says hello."""

    def __init__(self, name):
        self.name = name

    def greet(self):
        return 'hello, %s' % self.name


if __name__ == '__main__':
    print(Greeter(sys.argv[1]).greet())
