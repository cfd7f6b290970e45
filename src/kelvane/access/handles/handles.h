#pragma once
// The side-typed handles through which the sync reaches each cluster (client, database, collection, session,
// one-document result). Include this header to use them.
#include "kelvane/access/handles/client.h"
#include "kelvane/access/handles/collection.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/access/handles/session.h"
#include "kelvane/access/handles/single_result.h"
