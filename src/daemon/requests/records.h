// Every request record of the HTTP API, for the route table.
#pragma once
#include "daemon/requests/capacity_records.h"
#include "daemon/requests/conversation_records.h"
#include "daemon/requests/crm_records.h"
#include "daemon/requests/finance_records.h"
#include "daemon/requests/job_records.h"
#include "daemon/requests/reading.h"
#include "daemon/requests/todo_records.h"
