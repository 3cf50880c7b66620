#!/usr/bin/python3
"""A private system bus with a mock BlueZ (python3-dbusmock's bluez5
template) for the Bluetooth tests.

Usage: mock_bluez.py SCENARIO. Prints "ready ADDRESS" once the mock serves
on the bus at ADDRESS, then keeps it up until its standard input closes,
and takes everything down again.

Scenarios:
  devices     hci0 and hci1 powered, hci2 switched off, with the devices of
              DEVICES below
  off         hci0 switched off, with one paired serial adapter
  no-adapter  BlueZ without an adapter
  no-bluez    the bus alone

A serial end: a test hands one end of a socketpair to the mock with
org.qtravix.Test.TakeSerialEnd(h) on /org/bluez; ConnectProfile of the
device "OBDII" then hands it to the profile that our code registered, with
Profile1.NewConnection, as bluetoothd does with a real link.
"""

import os
import subprocess
import sys

import dbus
from dbusmock import DBusTestCase

SPP = '00001101-0000-1000-8000-00805f9b34fb'
OTHER = ['0000110e-0000-1000-8000-00805f9b34fb', '00001200-0000-1000-8000-00805f9b34fb']

# adapter, address, alias, paired, UUIDs, connected, what ConnectProfile does
DEVICES = [
    ('hci0', '00:1D:A5:68:98:8B', 'OBDII', True, OTHER + [SPP], False, 'serial'),
    ('hci0', '11:22:33:44:55:66', 'Phone', True, OTHER, False, 'refuse'),
    ('hci0', '00:1D:A5:00:00:01', 'Unpaired OBDII', False, [SPP], False, 'refuse'),
    ('hci0', '00:1D:A5:00:00:05', 'Refusing', True, [SPP], False, 'refuse'),
    ('hci0', '00:1D:A5:00:00:06', 'Away', True, [SPP], False, 'away'),
    ('hci1', '00:1D:A5:00:00:02', 'Second', True, [SPP], True, 'refuse'),
    ('hci2', '00:1D:A5:00:00:03', 'Behind an adapter that is off', True, [SPP], False, 'refuse'),
]

MOCK = 'org.freedesktop.DBus.Mock'
BLUEZ_MOCK = 'org.bluez.Mock'

CONNECT_CODE = {
    'refuse': "raise dbus.exceptions.DBusException('br-connection-refused', name='org.bluez.Error.Failed')",
    'away': "raise dbus.exceptions.DBusException('br-connection-page-timeout', name='org.bluez.Error.Failed')",
    # Our profile's owner is the one connection besides the mock's own and
    # this script's that answers NewConnection on a registered path.
    'serial': '''
import os
bluez = objects['/org/bluez']
if getattr(bluez, 'serial_end', None) is None:
    raise dbus.exceptions.DBusException('no serial end', name='org.bluez.Error.Failed')
end = dbus.types.UnixFd(bluez.serial_end)
os.close(bluez.serial_end)
bluez.serial_end = None
bus = self.connection
daemon = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus', introspect=False)
delivered = False
for name in daemon.ListNames(dbus_interface='org.freedesktop.DBus'):
    if delivered or not name.startswith(':') or name == bus.get_unique_name():
        continue
    if daemon.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') in bluez.quiet_pids:
        continue
    for path in list(getattr(bluez, 'profiles', [])):
        try:
            bus.get_object(name, path, introspect=False).NewConnection(
                dbus.ObjectPath(self.path), end, dbus.Dictionary({}, signature='sv'),
                dbus_interface='org.bluez.Profile1', timeout=10)
            delivered = True
            break
        except dbus.exceptions.DBusException:
            pass
del end
if not delivered:
    raise dbus.exceptions.DBusException('no profile took the connection', name='org.bluez.Error.Failed')
''',
}


def set_up(bus, scenario):
    bluez = bus.get_object('org.bluez', '/org/bluez')
    bluez.AddMethod('org.bluez.ProfileManager1', 'RegisterProfile', 'osa{sv}', '',
                    "self.profiles = getattr(self, 'profiles', []) + [args[0]]")
    # Method code runs in exec(): a comprehension there cannot see `args`.
    bluez.AddMethod('org.bluez.ProfileManager1', 'UnregisterProfile', 'o', '',
                    "self.profiles = list(filter(args[0].__ne__, getattr(self, 'profiles', [])))")
    bluez.AddMethod('org.qtravix.Test', 'TakeSerialEnd', 'h', '', 'self.serial_end = args[0].take()')
    bluez.AddMethod('org.qtravix.Test', 'RegisteredProfiles', '', 'u', "ret = len(getattr(self, 'profiles', []))")
    bluez.AddMethod('org.qtravix.Test', 'SetQuietPids', 'au', '', 'self.quiet_pids = [int(p) for p in args[0]]')
    if scenario == 'no-adapter':
        return
    root = bus.get_object('org.bluez', '/')
    adapters = ['hci0'] if scenario == 'off' else ['hci0', 'hci1', 'hci2']
    for adapter in adapters:
        root.AddAdapter(adapter, 'qtravix-test', dbus_interface=BLUEZ_MOCK)
    for adapter, address, alias, paired, uuids, connected, connect in DEVICES:
        if adapter not in adapters or (scenario == 'off' and alias != 'OBDII'):
            continue
        path = root.AddDevice(adapter, address, alias, dbus_interface=BLUEZ_MOCK)
        if paired:
            root.PairDevice(adapter, address, 0x1f00, dbus_interface=BLUEZ_MOCK)
        device = bus.get_object('org.bluez', path)
        device.UpdateProperties('org.bluez.Device1', {
            'UUIDs': dbus.Array(uuids, signature='s'),
            'Connected': dbus.Boolean(connected),
        }, dbus_interface=MOCK)
        device.AddMethod('org.bluez.Device1', 'ConnectProfile', 's', '', CONNECT_CODE[connect])
    off = ['hci0'] if scenario == 'off' else ['hci2']
    for adapter in off:
        bus.get_object('org.bluez', '/org/bluez/' + adapter).UpdateProperties(
            'org.bluez.Adapter1', {'Powered': dbus.Boolean(False)}, dbus_interface=MOCK)


def main():
    scenario = sys.argv[1]
    DBusTestCase.setUpClass()
    DBusTestCase.start_system_bus()
    address = os.environ['DBUS_SYSTEM_BUS_ADDRESS']
    mock = None
    try:
        if scenario != 'no-bluez':
            mock, _ = DBusTestCase.spawn_server_template('bluez5', {}, stdout=subprocess.DEVNULL)
            bus = dbus.bus.BusConnection(address)
            set_up(bus, scenario)
            # This script's connection never dispatches: the mock must not
            # wait on it.
            bus.get_object('org.bluez', '/org/bluez').SetQuietPids(
                dbus.Array([os.getpid(), mock.pid], signature='u'), dbus_interface='org.qtravix.Test')
        print('ready', address, flush=True)
        sys.stdin.read()
    finally:
        if mock:
            mock.terminate()
            mock.wait()
        DBusTestCase.tearDownClass()


if __name__ == '__main__':
    main()
