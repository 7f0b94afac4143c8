# A command-line tool built with click: a group of commands with options,
# arguments, choices, a file argument and errors, run as the user runs it
# (its arguments come from the row) and through click's test runner.
import json

import click
from click.testing import CliRunner


@click.group()
@click.option('--verbose', '-v', count=True, help='More output.')
@click.pass_context
def cli(ctx, verbose):
    """Manages a tiny inventory."""
    ctx.obj = {'verbose': verbose}


@cli.command()
@click.argument('name')
@click.option('--qty', type=click.IntRange(1, 100), default=1, show_default=True)
@click.option('--unit', type=click.Choice(['kg', 'pcs']), default='pcs')
@click.pass_obj
def add(obj, name, qty, unit):
    """Adds an item."""
    click.echo('added %d %s of %s%s' % (qty, unit, name, ' (verbose)' if obj['verbose'] else ''))


@cli.command()
@click.argument('out', type=click.File('w'))
def export(out):
    """Writes the inventory as JSON."""
    json.dump({'items': ['pen', 'ink']}, out)
    click.secho('exported', fg='green')


@cli.command()
def fail():
    """Fails as a command does."""
    raise click.ClickException('nothing to do')


if __name__ == '__main__':
    runner = CliRunner()
    for args in (['--help'], ['add', '--help'], ['-v', 'add', 'pen', '--qty', '3'],
                 ['add', 'ink', '--qty', '0'], ['add', 'x', '--unit', 'l'], ['fail'],
                 ['export', 'inventory.json'], ['nope']):
        result = runner.invoke(cli, args, prog_name='inv')
        print('$ inv', ' '.join(args), '->', result.exit_code)
        print(result.output)
    cli(prog_name='inv')
