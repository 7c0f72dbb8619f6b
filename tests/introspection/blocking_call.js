// A blocking call from JavaScript (gjs) through Kelvane-1.0.typelib, on the
// bus named by KELVANE_BUS_ADDRESS, where kelvaned runs. Exits 1 on any
// mismatch.
imports.gi.versions.Kelvane = '1.0';
const {GLib, Gio, Kelvane} = imports.gi;

const connection = Gio.DBusConnection.new_for_address_sync(
    GLib.getenv('KELVANE_BUS_ADDRESS'),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    null, null);
const proxy = Kelvane.PolicyKitKelvaneProxy.new_sync(connection,
    Gio.DBusProxyFlags.DO_NOT_LOAD_PROPERTIES | Gio.DBusProxyFlags.DO_NOT_CONNECT_SIGNALS,
    'com.zolt.PolicyKitKelvane', '/com/zolt/PolicyKitKelvane', null);

function check(what, got, expected) {
    const shown = JSON.stringify(got);
    if (shown !== JSON.stringify(expected)) {
        printerr(`${what}: got ${shown}, expected ${JSON.stringify(expected)}`);
        imports.system.exit(1);
    }
    print(`${what}: ${shown}`);
}

check('SetParameter', proxy.call_set_parameter_sync('gjs.greeting', 'hello from gjs', null), [true, 1]);
check('GetParameter', proxy.call_get_parameter_sync('gjs.greeting', null), [true, 'hello from gjs']);
try {
    proxy.call_get_parameter_sync('gjs.no_such_parameter', null);
    check('GetParameter of an unknown name', 'no error', 'an error');
} catch (error) {
    check('remote error', Gio.DBusError.get_remote_error(error),
        'com.zolt.PolicyKitKelvane.Error.UnknownParameter');
}
