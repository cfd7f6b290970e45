#pragma once
// The side-typed handles through which the sync reaches each cluster (client, database, collection, session,
// one-document result). Include this header to use them.
#include "kelvane/access/dbtypes/client.h"
#include "kelvane/access/dbtypes/collection.h"
#include "kelvane/access/dbtypes/database.h"
#include "kelvane/access/dbtypes/session.h"
#include "kelvane/access/dbtypes/single_result.h"
