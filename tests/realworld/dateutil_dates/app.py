# Dates as a scheduler handles them with dateutil: fuzzy parsing,
# relative deltas, recurrence rules, time zones from the system database
# and from the package's own zone file, Easter.
import datetime

from dateutil import easter, parser, relativedelta, rrule, tz
from dateutil.zoneinfo import get_zonefile_instance

for text in ('2023-03-05T14:30:00+01:00', 'March 5, 2023 2:30pm', '05/03/2023',
             'Sunday, 5 Mar 2023 at 14h30'):
    try:
        print(repr(text), parser.parse(text, fuzzy=True, dayfirst=True).isoformat())
    except parser.ParserError as e:
        print(repr(text), 'error', e)
d = datetime.date(2023, 1, 31)
print(d + relativedelta.relativedelta(months=+1),
      d + relativedelta.relativedelta(weekday=rrule.FR(+2)))
print(relativedelta.relativedelta(datetime.date(2024, 5, 17), datetime.date(2021, 2, 3)))
rule = rrule.rrule(rrule.MONTHLY, byweekday=rrule.MO(1), count=4,
                   dtstart=datetime.datetime(2023, 1, 1))
print([x.date().isoformat() for x in rule])
print(rrule.rrulestr('FREQ=WEEKLY;BYDAY=TU,TH;COUNT=3', dtstart=datetime.datetime(2023, 6, 1))[:])
paris = tz.gettz('Europe/Paris')
dt = datetime.datetime(2023, 7, 1, 12, 0, tzinfo=paris)
print(dt.isoformat(), dt.astimezone(tz.UTC).isoformat(), dt.tzname())
zones = get_zonefile_instance()
ny = zones.get('America/New_York')
print('bundled zones', len(zones.zones) > 300, datetime.datetime(2023, 1, 1, tzinfo=ny).utcoffset())
print([easter.easter(y).isoformat() for y in (2023, 2024, 2025)])
