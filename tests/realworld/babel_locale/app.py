# Dates, numbers, currencies and plural forms shown to users of several
# languages with Babel, and a message catalogue compiled and read back.
import datetime
import io

from babel import Locale, dates, numbers, units
from babel.messages import Catalog
from babel.messages.mofile import read_mo, write_mo
from babel.support import Translations

moment = datetime.datetime(2023, 11, 5, 16, 45)
for code in ('en_US', 'de_DE', 'fr_FR', 'ja_JP', 'ar_EG'):
    loc = Locale.parse(code)
    when = dates.format_datetime(moment, 'long', locale=code, tzinfo=dates.get_timezone('UTC'))
    print(code, loc.display_name, '|', when)
    print('  ', numbers.format_currency(1234567.891, 'EUR', locale=code),
          numbers.format_decimal(0.5, format='#.##%', locale=code),
          numbers.format_percent(0.125, locale=code))
print(dates.format_timedelta(datetime.timedelta(days=3), locale='es'))
print(units.format_unit(12, 'length-meter', locale='it'))
print(Locale('pl').plural_form(3), Locale('pl').plural_form(5))
print(Locale('en').languages['fr'], Locale('de').territories['US'])
catalog = Catalog(locale='de')
catalog.add('Hello', 'Hallo')
catalog.add(('item', 'items'), ('Artikel', 'Artikel'))
buf = io.BytesIO()
write_mo(buf, catalog)
buf.seek(0)
translations = Translations(io.BytesIO(buf.getvalue()))
print(translations.gettext('Hello'), translations.ngettext('item', 'items', 2))
buf.seek(0)
print(len(read_mo(buf)))
