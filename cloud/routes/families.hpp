// Every route family of the service, one line each, in name order. A family is a
// file pair in this folder whose .cpp defines `RouteFamily <name>_family()`;
// this line is all that joins it to the service. No include guard: the router
// includes the list once per use, with CLOUD_ROUTE_FAMILY defined for that use.
CLOUD_ROUTE_FAMILY(account);
CLOUD_ROUTE_FAMILY(attachments);
CLOUD_ROUTE_FAMILY(auth);
CLOUD_ROUTE_FAMILY(emergency_kit);
CLOUD_ROUTE_FAMILY(master_password);
CLOUD_ROUTE_FAMILY(passkeys);
CLOUD_ROUTE_FAMILY(recovery);
CLOUD_ROUTE_FAMILY(sync);
CLOUD_ROUTE_FAMILY(two_factor);
