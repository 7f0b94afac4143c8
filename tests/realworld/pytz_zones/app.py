# Meeting times across time zones with pytz: localize, normalize across a
# daylight-saving change, the zone lists and a country's zones.
import datetime

import pytz

utc = pytz.utc
meeting = utc.localize(datetime.datetime(2023, 3, 25, 15, 0))
for name in ('Europe/London', 'America/New_York', 'Asia/Kolkata', 'Australia/Sydney'):
    zone = pytz.timezone(name)
    local = meeting.astimezone(zone)
    print(name, local.strftime('%Y-%m-%d %H:%M %Z%z'))
berlin = pytz.timezone('Europe/Berlin')
before = berlin.localize(datetime.datetime(2023, 3, 26, 1, 30))
after = berlin.normalize(before + datetime.timedelta(hours=1))
print(before.isoformat(), after.isoformat())
try:
    berlin.localize(datetime.datetime(2023, 3, 26, 2, 30), is_dst=None)
except pytz.NonExistentTimeError as e:
    print('nonexistent', e)
print(len(pytz.all_timezones) > 400, 'Europe/Paris' in pytz.common_timezones)
print(pytz.country_timezones('nz'), pytz.country_names['fr'])
print(pytz.timezone('US/Eastern').zone, pytz.FixedOffset(-330))
