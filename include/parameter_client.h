/* One-shot blocking calls to the parameter service on the system bus.
 *
 * Each call connects, calls and releases everything before it returns.
 * Failures are logged at critical level and show as a NULL or 0 result. */
#ifndef PARAMETER_CLIENT_H
#define PARAMETER_CLIENT_H

#include <glib.h>

G_BEGIN_DECLS

/* Returns: (transfer full) (nullable): the value, freed with g_free. */
gchar *policykit_kelvane_get_param(const gchar *name);

/* @names: a NULL-terminated vector of names.
 * Returns: (transfer full) (nullable): an a{ss} dictionary, released with g_variant_unref. */
GVariant *policykit_kelvane_get_params(const gchar *const *names);

/* Returns: the service's result, 0 on failure. The value is never logged. */
gint policykit_kelvane_set_param(const gchar *name, const gchar *value);

/* Returns: the service's result, 0 on failure. */
gint policykit_kelvane_sync_parameters(void);

G_END_DECLS

#endif /* PARAMETER_CLIENT_H */
