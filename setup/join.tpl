-Subject: Welcome to %%list_name%%
You are now a member of the list %%list_address%%.

To leave the list, send a message with the word "leave" to
%%list_request_address%%.
